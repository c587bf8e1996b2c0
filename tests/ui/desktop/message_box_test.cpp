// The real message box, and Qt's own texts, in a process whose locale is not Chinese.
#include "ui/desktop/message_box.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "ui/desktop/application_name.h"
#include "ui/desktop/ui_language.h"

namespace {

TEST(MessageBox, CarriesTheProgramsNameAndAChineseButton) {
    QLocale::setDefault(QLocale::c());
    QString title;
    QString text;
    QStringList buttons;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
        for (QAbstractButton* button : box->buttons()) {
            buttons << button->text();
        }
        // Closed the way a user does: a click on its one button.
        QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    });
    ShowMessage(nullptr, QStringLiteral("无法打开视频采集设备。"));
    EXPECT_EQ(title, QString::fromUtf8(kApplicationDisplayName));
    EXPECT_EQ(text, QStringLiteral("无法打开视频采集设备。"));
    EXPECT_EQ(buttons, QStringList{QStringLiteral("确定")});
}

// What Qt adds by itself, here the edit fields' context menu, speaks Chinese too.
TEST(MessageBox, QtsOwnTextsAreChinese) {
    ASSERT_TRUE(InstallUiLanguage(UiLanguage::Chinese)) << "qt6-translations-l10n is not installed";
    QLineEdit edit(QStringLiteral("text"));
    const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            texts << action->text();
        }
    }
    ASSERT_FALSE(texts.isEmpty());
    for (const QString& item : texts) {
        EXPECT_TRUE(std::any_of(item.begin(), item.end(), [](QChar c) {
            return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF;
        })) << item.toStdString();
    }
}

// Where the window speaks English, the box does too, Qt's own texts as well; and back.
TEST(MessageBox, SpeaksEnglishWithTheEnglishTexts) {
    ASSERT_TRUE(InstallUiLanguage(UiLanguage::English));
    QString title;
    QStringList buttons;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        for (QAbstractButton* button : box->buttons()) {
            buttons << button->text();
        }
        QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    });
    ShowMessage(nullptr, QStringLiteral("text"));
    EXPECT_EQ(title, QStringLiteral("Ostavel"));
    EXPECT_EQ(buttons, QStringList{QStringLiteral("OK")});
    QLineEdit edit(QStringLiteral("text"));
    const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    EXPECT_EQ(menu->actions().front()->text(), QStringLiteral("&Undo\tCtrl+Z"));
    EXPECT_EQ(InstalledUiLanguage(), UiLanguage::English);
    ASSERT_TRUE(InstallUiLanguage(UiLanguage::Chinese));
    EXPECT_EQ(InstalledUiLanguage(), UiLanguage::Chinese);
}

}  // namespace
