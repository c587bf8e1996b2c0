#pragma once

#include <QDialog>

#include "ui/templates/dialog_builder.h"

// The About box: icon, the version, the project's address and OK.
class AboutDialog : public QDialog {
    Q_OBJECT

  public:
    explicit AboutDialog(QWidget* parent = nullptr);
    const DialogControls& Controls() const { return controls_; }

  private:
    DialogControls controls_;
};
