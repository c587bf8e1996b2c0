#include "ui/desktop/message_box.h"

#include <QAbstractButton>
#include <QMessageBox>

#include "ui/desktop/application_name.h"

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
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationDisplayName), text,
                    QMessageBox::Ok, parent);
    // Set here, not left to a translation that may be missing: the box speaks Chinese.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.exec();
}
