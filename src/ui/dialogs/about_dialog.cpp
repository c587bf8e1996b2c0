#include "ui/dialogs/about_dialog.h"

#include "ui/templates/app_icon.h"

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    controls_.Build(this, AboutDialogTemplate());
    setWindowIcon(MainIcon());
}
