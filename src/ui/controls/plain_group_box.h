#pragma once

#include <QGroupBox>

// A group box that is not self-drawn: the classic etched frame broken for the title, which
// sits on the top line in the dialog font. The toolkit's own group box puts the title above
// the frame, where it would cover the controls the templates place close below it.
class PlainGroupBox : public QGroupBox {
    Q_OBJECT

  public:
    using QGroupBox::QGroupBox;

  protected:
    void paintEvent(QPaintEvent* event) override;
};
