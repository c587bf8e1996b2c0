#include "ui/desktop/message_box.h"

#include <QApplication>
#include <QMessageBox>

namespace {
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
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok,
                    parent);
    box.exec();
}
