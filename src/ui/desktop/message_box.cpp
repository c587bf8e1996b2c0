/*
 * Shows a modal message with a single button, or hands the text to an installed presenter instead.
 */
#include "ui/desktop/message_box.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>

#include "ui/desktop/application_name.h"

namespace {
// A local static is built on first use, so a presenter can be installed whatever the order of
// static initialisation.
MessagePresenter& Presenter() {
    static MessagePresenter presenter;
    return presenter;
}
}  // namespace

void SetMessagePresenter(MessagePresenter presenter) {
    Presenter() = std::move(presenter);
}

void ShowMessage(QWidget* parent, const QString& text) {
    if (Presenter()) {
        Presenter()(parent, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon,
                    QCoreApplication::translate("MessageBox", kApplicationDisplayName), text,
                    QMessageBox::Ok, parent);
    // Set here, not left to Qt's own translation, which may be missing.
    box.button(QMessageBox::Ok)->setText(QCoreApplication::translate("MessageBox", "确定"));
    // Blocks in a nested event loop until the box is closed.
    box.exec();
}
