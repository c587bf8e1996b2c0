#pragma once

#include <QDialog>

#include "platform/dialog_builder.h"

// The About box: icon, version line and OK.
class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    const DialogControls& controls() const { return controls_; }

  private:
    DialogControls controls_;
};
