#pragma once

#include <QLineEdit>

// An edit control of a dialog template. While read-only it is filled with the window face,
// as the templates' platform draws read-only edits, so that nobody tries to type there.
class DialogEdit : public QLineEdit {
    Q_OBJECT

  public:
    explicit DialogEdit(const QString& text, QWidget* parent = nullptr);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void ShowReadOnlyState();
};
