/*
 * Fills the About box from its dialog template and sets the window icon.
 */
#include "app/about_dlg.h"

#include "res/app_icon.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    controls_.Build(this, AboutDialogTemplate());
    setWindowIcon(MainIcon());
}
