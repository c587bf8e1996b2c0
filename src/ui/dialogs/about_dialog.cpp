#include "ui/dialogs/about_dialog.h"

#include "ui/templates/app_icon.h"
#include "ui/templates/dialog_static.h"

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    controls_.Build(this, AboutDialogTemplate());
    setWindowIcon(MainIcon());
    // The version of this build, and where the project is found.
    controls_.Static(AboutControl::Version)
        ->SetText(tr("Ostavel %1 版").arg(QStringLiteral(OSTAVEL_VERSION)));
    controls_.Static(AboutControl::ProjectAddress)->SetText(QStringLiteral(OSTAVEL_HOMEPAGE_URL));
}
