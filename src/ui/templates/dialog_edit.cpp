/*
 * Fills a line edit with the window brush while it is read-only and with the application's base
 * brush otherwise, on construction and after each change of the read-only flag.
 */
#include "ui/templates/dialog_edit.h"

#include <QApplication>
#include <QEvent>

DialogEdit::DialogEdit(const QString& text, QWidget* parent) : QLineEdit(text, parent) {
    ShowReadOnlyState();
}

void DialogEdit::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::ReadOnlyChange) {
        ShowReadOnlyState();
    }
}

void DialogEdit::ShowReadOnlyState() {
    QPalette shown = palette();
    // The editable colour comes from the application palette, because this widget's own Base may
    // already hold the read-only fill.
    shown.setBrush(QPalette::Base,
                   isReadOnly() ? shown.window() : QApplication::palette(this).base());
    setPalette(shown);
}
