// The settings dialog: what it shows on opening, what Save commits, the two switches and the
// test send, driven through its widgets.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "settings_fixture.h"
#include "ui/controls/group_box.h"
#include "ui/templates/dialog_static.h"
#include "ui/templates/dialog_templates.h"

namespace {

// Decodes the literal as UTF-8, so the Chinese texts compare character by character with what the
// widgets return.
QString U(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// These short accessors return whatever Controls() holds under the id, and callers use the pointer
// unchecked, so the id must name a control of that kind.
QLineEdit* Edit(SettingsDialog& dialog, int id) {
    return dialog.Controls().Edit(id);
}
QRadioButton* Radio(SettingsDialog& dialog, int id) {
    return dialog.Controls().Radio(id);
}
QPushButton* Button(SettingsDialog& dialog, int id) {
    return dialog.Controls().Button(id);
}
QString StaticText(SettingsDialog& dialog, int id) {
    return dialog.Controls().Static(id)->Text();
}

// Types into an edit as a user would, so that the edit's validator sees the input.
void Type(SettingsDialog& dialog, int id, const QString& text) {
    QLineEdit* edit = Edit(dialog, id);
    // Selecting everything first makes del() remove the whole old text, so the typed text replaces
    // it. An empty text just clears the edit.
    edit->selectAll();
    edit->del();
    TypeText(edit, text);
}

using DialogAction = std::function<void(SettingsDialog&)>;

// Runs the whole opening sequence; act works on the dialog while it runs modally and must end
// it. A watchdog ends a dialog that act left open, so a fault fails instead of hanging.
int RunOpened(SettingsHost& host, const DialogAction& act) {
    // Set only once the settings dialog was found running, and checked after OpenSettingsDialog
    // returns, so a dialog that never ran modally cannot pass unnoticed.
    bool acted = false;
    // Must be queued before OpenSettingsDialog, which blocks until the dialog ends: the zero timer
    // then fires inside the dialog's own event loop, the one place where act can reach it.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        // The cast also gives null when some other kind of window is modal. Returning early leaves
        // acted false, and the watchdog still ends a dialog that stayed open.
        if (dialog == nullptr) {
            ADD_FAILURE() << "no settings dialog is running modally";
            return;
        }
        acted = true;
        act(*dialog);
    });
    // A local timer rather than a static single shot: it is destroyed on return and cannot fire
    // into a later test.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // ADD_FAILURE records the fault without leaving the lambda, so reject() still runs and
            // the modal loop ends.
            ADD_FAILURE() << "the dialog was left open";
            qobject_cast<QDialog*>(modal)->reject();
        }
    });
    // Ten seconds, in milliseconds. It has to start before the blocking call on the next line.
    watchdog.start(10000);
    const int result = OpenSettingsDialog(nullptr, host);
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns int.
    EXPECT_TRUE(acted);
    return result;
}

// Save closes the dialog, on a password mismatch too, so an action calls this as its last step.
void ClickSave(SettingsDialog& dialog) {
    Button(dialog, SettingsControl::Save)->click();
}
void ClickCancel(SettingsDialog& dialog) {
    Button(dialog, SettingsControl::Cancel)->click();
}

}  // namespace

// An empty viewPassword means no password is asked for: that radio is checked and both password
// edits are read-only. With "abc" the other radio is checked and both edits are writable and hold
// "abc".
TEST_F(SettingsTest, OpeningShowsThePasswordChoiceFromTheConfiguration) {
    struct Case {
        const char* password;
        int checkedRadio;
        bool readOnly;
    };
    for (const Case& c : {Case{"", SettingsControl::NoPasswordRadio, true},
                          Case{"abc", SettingsControl::PasswordRadio, false}}) {
        SCOPED_TRACE(c.password);
        appConfig.viewPassword = c.password;
        appConfig.alarmMailbox = "me@139.com";
        // Built after the configuration is set, because the dialog takes its starting values from
        // appConfig when it is constructed.
        SettingsDialog dialog(host);
        EXPECT_TRUE(Radio(dialog, c.checkedRadio)->isChecked());
        EXPECT_FALSE(Radio(dialog, c.checkedRadio == SettingsControl::NoPasswordRadio
                                       ? SettingsControl::PasswordRadio
                                       : SettingsControl::NoPasswordRadio)
                         ->isChecked());
        for (int id : {SettingsControl::PasswordEdit, SettingsControl::ConfirmEdit}) {
            EXPECT_EQ(Edit(dialog, id)->isReadOnly(), c.readOnly);
            EXPECT_EQ(Edit(dialog, id)->text(), U(c.password));
            EXPECT_EQ(Edit(dialog, id)->echoMode(), QLineEdit::Password);
        }
        EXPECT_FALSE(Edit(dialog, SettingsControl::MailboxEdit)->isReadOnly());
        EXPECT_EQ(Edit(dialog, SettingsControl::MailboxEdit)->text(), U("me@139.com"));
        // The byte-string getters already hold the configured values on opening, with no ReadEdits
        // call before them.
        EXPECT_EQ(dialog.Password(), c.password);
        EXPECT_EQ(dialog.Confirmation(), c.password);
        EXPECT_EQ(dialog.Mailbox(), "me@139.com");
    }
}

// Uses a mode that counts as on and a host with auto start off, so one pass covers both kinds of
// switch text.
TEST_F(SettingsTest, OpeningShowsTheTemplateWithStateTextsAndBlueGroupBoxes) {
    appConfig.snapshotMode = "snapshot10s";
    host.autoStart = 0;
    SettingsDialog dialog(host);
    EXPECT_EQ(dialog.windowTitle(), U("设置"));
    EXPECT_EQ(dialog.AutoStartEnabled(), 0);

    struct Shown {
        int id;
        const char* text;
    };
    // A switch button names the action, not the state: snapshot10s shows the state as on, so its
    // button offers to turn it off, while auto start is off and its button offers to turn it on.
    for (const Shown& s :
         {Shown{SettingsControl::Save, "保存"}, Shown{SettingsControl::Cancel, "取消"},
          Shown{SettingsControl::TestSend, "测试发送"},
          Shown{SettingsControl::SnapshotSwitch, "点击关闭智能抓拍"},
          Shown{SettingsControl::AutoStartSwitch, "点击打开开机自启动"}}) {
        EXPECT_EQ(Button(dialog, s.id)->text(), U(s.text)) << s.id;
    }
    EXPECT_TRUE(Button(dialog, SettingsControl::Save)->isDefault());
    EXPECT_EQ(Radio(dialog, SettingsControl::NoPasswordRadio)->text(), U("不需要密码验证"));
    EXPECT_EQ(Radio(dialog, SettingsControl::PasswordRadio)->text(), U("需要密码验证"));
    EXPECT_EQ(StaticText(dialog, SettingsControl::SnapshotState), U("当前状态：打开"));
    EXPECT_EQ(StaticText(dialog, SettingsControl::AutoStartState), U("当前状态：没有开机自启动"));

    // Every control of the template is there, at its rectangle.
    const DialogTemplate& table = SettingsDialogTemplate();
    // An ASSERT, because the loop below uses one index for both lists and would read past the end
    // of a shorter InOrder().
    ASSERT_EQ(dialog.Controls().InOrder().size(), table.controls.size());
    for (size_t i = 0; i < table.controls.size(); ++i) {
        EXPECT_EQ(dialog.Controls().InOrder()[i]->geometry(),
                  dialog.Controls().ToPixels(table.controls[i].rect))
            << i;
    }
    EXPECT_EQ(dialog.size(), dialog.Controls().ClientSize());

    struct Box {
        GroupBox* box;
        int id;
        const char* title;
    };
    for (const Box& b : {Box{dialog.Controls().SelfDrawnGroupBox(SettingsControl::AccessBox),
                             SettingsControl::AccessBox, "远程访问控制"},
                         Box{dialog.Controls().SelfDrawnGroupBox(SettingsControl::AlarmBox),
                             SettingsControl::AlarmBox, "报警设置"},
                         Box{dialog.Controls().SelfDrawnGroupBox(SettingsControl::SnapshotBox),
                             SettingsControl::SnapshotBox, "智能抓拍"},
                         Box{dialog.Controls().SelfDrawnGroupBox(SettingsControl::AutoStartBox),
                             SettingsControl::AutoStartBox, "开机自启动"}}) {
        // The lines below dereference the box, so a missing one has to stop the test here.
        ASSERT_NE(b.box, nullptr) << b.id;
        EXPECT_EQ(b.box->TakenTitle(), U(b.title));
        EXPECT_EQ(b.box->TitleColor(), QColor(0, 0, 200));
    }
}

// Two texts that differ block the whole save: a mailbox typed in the same session is dropped too,
// and the file is not written.
TEST_F(SettingsTest, SaveCommitsOnlyMatchingPasswords) {
    struct Case {
        const char* name;
        const char* startPassword;
        DialogAction act;  // before Save
        // Chooses which set of expectations below applies to the case.
        bool committed;
        std::string password;  // viewPassword afterwards
        std::string mailbox;   // alarmMailbox afterwards
    };
    const std::vector<Case> cases = {
        {"nothing changed, no password", "", [](SettingsDialog&) {}, true, "", "@139.com"},
        {"different texts", "",
         [](SettingsDialog& d) {
             // With no password configured the edits open read-only and ignore typed keys, so the
             // radio has to be clicked before typing.
             Radio(d, SettingsControl::PasswordRadio)->click();
             Type(d, SettingsControl::PasswordEdit, "abc");
             Type(d, SettingsControl::ConfirmEdit, "abd");
             Type(d, SettingsControl::MailboxEdit, "new@example.org");
         },
         false, "", "@139.com"},
        {"differ in case only", "old",
         [](SettingsDialog& d) {
             // No radio click is needed here, since the start password "old" opens the dialog with
             // writable edits. The comparison is case-sensitive, so "Secret" against "secret" is a
             // mismatch and "old" stays.
             Type(d, SettingsControl::PasswordEdit, "Secret");
             Type(d, SettingsControl::ConfirmEdit, "secret");
         },
         false, "old", "@139.com"},
        {"matching texts", "",
         [](SettingsDialog& d) {
             Radio(d, SettingsControl::PasswordRadio)->click();
             Type(d, SettingsControl::PasswordEdit, "secret");
             Type(d, SettingsControl::ConfirmEdit, "secret");
             Type(d, SettingsControl::MailboxEdit, "new@example.org");
         },
         true, "secret", "new@example.org"},
        {"no password after password", "old",
         [](SettingsDialog& d) {
             Radio(d, SettingsControl::PasswordRadio)->click();
             Type(d, SettingsControl::PasswordEdit, "typed");
             // Going back to no password empties both edits, makes them read-only and clears the
             // stored values at once, so the text "typed" cannot reach the configuration.
             Radio(d, SettingsControl::NoPasswordRadio)->click();
             EXPECT_TRUE(Edit(d, SettingsControl::PasswordEdit)->text().isEmpty());
             EXPECT_TRUE(Edit(d, SettingsControl::ConfirmEdit)->text().isEmpty());
             EXPECT_TRUE(Edit(d, SettingsControl::PasswordEdit)->isReadOnly());
             EXPECT_TRUE(Edit(d, SettingsControl::ConfirmEdit)->isReadOnly());
             EXPECT_TRUE(d.Password().empty());
             EXPECT_TRUE(d.Confirmation().empty());
         },
         true, "", "@139.com"},
        {"an empty mailbox is stored as it is", "",
         [](SettingsDialog& d) { Type(d, SettingsControl::MailboxEdit, ""); }, true, "", ""},
        {"a Chinese password is stored as GBK", "",
         [](SettingsDialog& d) {
             Radio(d, SettingsControl::PasswordRadio)->click();
             // Two characters become four GBK bytes, B1 A8 BE AF, which is what viewPassword must
             // hold afterwards instead of their UTF-8 form.
             Type(d, SettingsControl::PasswordEdit, U("报警"));
             Type(d, SettingsControl::ConfirmEdit, U("报警"));
         },
         true, "\xB1\xA8\xBE\xAF", "@139.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so configuration, file, messages and counters are all reset
        // here. A file left by an earlier case would make ConfigFileExists() true for a save that
        // was refused.
        appConfig = DefaultConfig();
        appConfig.viewPassword = c.startPassword;
        appConfig.alarmMailbox = "@139.com";
        std::filesystem::remove(std::filesystem::path(directory) / kConfigFileName);
        messages.clear();
        host.refreshCalls = 0;
        host.passwordChanges = 0;

        const int result = RunOpened(host, [&](SettingsDialog& d) {
            c.act(d);
            ClickSave(d);
        });
        // Holds for refused saves as well, so the result code alone does not tell whether anything
        // was committed.
        EXPECT_EQ(result, QDialog::Accepted);
        EXPECT_EQ(appConfig.viewPassword, c.password);
        EXPECT_EQ(appConfig.alarmMailbox, c.mailbox);
        if (c.committed) {
            // The restart text appears after every successful save, including the first case,
            // where nothing was changed.
            EXPECT_EQ(messages, std::vector<std::string>{kRestartToApplyText});
            EXPECT_EQ(host.refreshCalls, 1);
            ASSERT_TRUE(ConfigFileExists());
            // The relative name works because SetUp made the temporary folder the working
            // directory. Reading the file back shows that the values reached the disk and not just
            // appConfig.
            const AppConfig saved = LoadConfigFile(kConfigFileName);
            EXPECT_EQ(saved.viewPassword, c.password);
            EXPECT_EQ(saved.alarmMailbox, c.mailbox);
            // The relay link hears of a changed password (or switch), only then, at once.
            const bool changed = c.password != c.startPassword;
            // Going from "old" to an empty password counts as one change, while saving an empty
            // password over an empty one counts as none although the file is written.
            EXPECT_EQ(host.passwordChanges, changed ? 1 : 0);
            if (changed) {
                // The host copied appConfig.viewPassword during the callback, so equality here
                // shows that the new password was in place before the host was told.
                EXPECT_EQ(host.passwordAtChange, c.password);
            }
        } else {
            EXPECT_EQ(host.passwordChanges, 0);
            // The mismatch text must be the only message, with no restart text beside it.
            EXPECT_EQ(messages, std::vector<std::string>{kPasswordMismatchText});
            EXPECT_EQ(host.refreshCalls, 0);
            EXPECT_FALSE(ConfigFileExists());
        }
    }
}

// ClickSave is not used here: QLineEdit passes Return on to the dialog, which presses its default
// button, and that is Save.
TEST_F(SettingsTest, EnterPressesSave) {
    appConfig.alarmMailbox = "@139.com";
    RunOpened(host, [](SettingsDialog& d) {
        d.activateWindow();
        Type(d, SettingsControl::MailboxEdit, "typed@example.org");
        QTest::keyClick(Edit(d, SettingsControl::MailboxEdit), Qt::Key_Return);
    });
    EXPECT_EQ(appConfig.alarmMailbox, "typed@example.org");
    EXPECT_EQ(messages, std::vector<std::string>{kRestartToApplyText});
}

TEST_F(SettingsTest, ASaveThatCannotBeWrittenSaysSoInsteadOfRestart) {
    // A folder stands where the file would be.
    std::filesystem::create_directory(kConfigFileName);
    RunOpened(host, [](SettingsDialog& d) {
        Type(d, SettingsControl::MailboxEdit, "typed@example.org");
        ClickSave(d);
    });
    // The new mailbox stays in memory and the status panel is still refreshed. The failed write
    // changes only the message, from the restart text to the failure text.
    EXPECT_EQ(appConfig.alarmMailbox, "typed@example.org");
    EXPECT_EQ(messages, std::vector<std::string>{kSaveFailedText});
    EXPECT_EQ(host.refreshCalls, 1);
    // The failed save must not have removed or replaced the folder that stood in its way.
    EXPECT_TRUE(std::filesystem::is_directory(kConfigFileName));
}

TEST_F(SettingsTest, CancelCommitsNothingButKeepsTheSnapshotSwitch) {
    appConfig.viewPassword = "old";
    appConfig.alarmMailbox = "old@139.com";
    appConfig.snapshotMode = "snapshot10s";
    const int result = RunOpened(host, [](SettingsDialog& d) {
        Type(d, SettingsControl::PasswordEdit, "new");
        Type(d, SettingsControl::ConfirmEdit, "new");
        Type(d, SettingsControl::MailboxEdit, "new@example.org");
        // The snapshot switch acts on the click itself: it changes appConfig and tells the host
        // straight away, so Cancel has nothing left to undo.
        Button(d, SettingsControl::SnapshotSwitch)->click();
        ClickCancel(d);
    });
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_EQ(appConfig.viewPassword, "old");
    EXPECT_EQ(appConfig.alarmMailbox, "old@139.com");
    // Only the mode moved on, while the password and mailbox typed before Cancel are dropped.
    EXPECT_EQ(appConfig.snapshotMode, "nosnapshot");
    EXPECT_EQ(host.snapshotCalls, std::vector<int>{0});
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(host.refreshCalls, 0);
    // The switched mode is in memory only at this point, as neither the switch nor Cancel writes
    // the file.
    EXPECT_FALSE(ConfigFileExists());
}

// An empty mode and "nosnapshot" count as off, any other text here as on, even the unknown
// "everyminute". Turning on stores "snapshot20s" whatever was there before, so "snapshot10s"
// becomes "nosnapshot" after one click and "snapshot20s" after two.
TEST_F(SettingsTest, SnapshotSwitchTurnsTheModeOffAndOn) {
    struct Case {
        const char* startMode;
        bool shownOn;
        const char* afterOne;
        const char* afterTwo;
        // The values passed to SetSnapshotEnabled in order, kept as ints: {0, 1} means off, then
        // on.
        std::vector<int> enabledCalls;
    };
    for (const Case& c : {
             Case{"snapshot10s", true, "nosnapshot", "snapshot20s", {0, 1}},
             Case{"snapshot20s", true, "nosnapshot", "snapshot20s", {0, 1}},
             Case{"", false, "snapshot20s", "nosnapshot", {1, 0}},
             Case{"nosnapshot", false, "snapshot20s", "nosnapshot", {1, 0}},
             Case{"everyminute", true, "nosnapshot", "snapshot20s", {0, 1}},
         }) {
        SCOPED_TRACE(c.startMode);
        appConfig.snapshotMode = c.startMode;
        host.snapshotCalls.clear();
        SettingsDialog dialog(host);
        // Label and button must change together, the label giving the state and the button the
        // opposite action.
        const auto expectShown = [&](bool on) {
            EXPECT_EQ(StaticText(dialog, SettingsControl::SnapshotState),
                      on ? U("当前状态：打开") : U("当前状态：关闭"));
            EXPECT_EQ(Button(dialog, SettingsControl::SnapshotSwitch)->text(),
                      on ? U("点击关闭智能抓拍") : U("点击打开智能抓拍"));
        };
        expectShown(c.shownOn);
        Button(dialog, SettingsControl::SnapshotSwitch)->click();
        EXPECT_EQ(appConfig.snapshotMode, c.afterOne);
        expectShown(!c.shownOn);
        Button(dialog, SettingsControl::SnapshotSwitch)->click();
        EXPECT_EQ(appConfig.snapshotMode, c.afterTwo);
        expectShown(c.shownOn);
        EXPECT_EQ(host.snapshotCalls, c.enabledCalls);
        // Switching reaches the host through SetSnapshotEnabled alone, and the status panel is not
        // refreshed for it.
        EXPECT_EQ(host.refreshCalls, 0);
    }
}

// After a click the dialog shows what the host reports, not what was asked for. In "enable
// refused" EnableAutoStart is called once, autoStart stays false, and label and button keep their
// off texts.
TEST_F(SettingsTest, AutoStartSwitchShowsTheStateReadBack) {
    struct Case {
        const char* name;
        int start;
        bool changeAllowed;
        int after;
        int enableCalls;
        int disableCalls;
    };
    for (const Case& c :
         {Case{"enable", 0, true, 1, 1, 0}, Case{"disable", 1, true, 0, 0, 1},
          Case{"enable refused", 0, false, 0, 1, 0}, Case{"disable refused", 1, false, 1, 0, 1}}) {
        SCOPED_TRACE(c.name);
        // A fresh host for each case starts the call counters at zero, so nothing needs clearing.
        RecordingHost local;
        local.autoStart = c.start;
        local.changeAllowed = c.changeAllowed;
        SettingsDialog dialog(local);
        EXPECT_EQ(dialog.AutoStartEnabled(), c.start);
        Button(dialog, SettingsControl::AutoStartSwitch)->click();
        EXPECT_EQ(dialog.AutoStartEnabled(), c.after);
        // The state before the click decides which call is made, and just one of the two is made,
        // once, even when the host refuses the change.
        EXPECT_EQ(local.enableCalls, c.enableCalls);
        EXPECT_EQ(local.disableCalls, c.disableCalls);
        EXPECT_EQ(StaticText(dialog, SettingsControl::AutoStartState),
                  c.after ? U("当前状态：已经开机自启动") : U("当前状态：没有开机自启动"));
        EXPECT_EQ(Button(dialog, SettingsControl::AutoStartSwitch)->text(),
                  c.after ? U("点击取消开机自启动") : U("点击打开开机自启动"));
    }
}

TEST_F(SettingsTest, TestSendUsesTheTypedMailboxWithoutStoringIt) {
    struct Case {
        int result;
        const char* message;
    };
    for (const Case& c : {Case{1, kTestSentText}, Case{0, kTestSendFailedText}}) {
        SCOPED_TRACE(c.result);
        appConfig.alarmMailbox = "old@139.com";
        host.uploads.clear();
        host.uploadResult = c.result;
        messages.clear();
        SettingsDialog dialog(host);
        Type(dialog, SettingsControl::MailboxEdit, U("报警@example.org"));
        Button(dialog, SettingsControl::TestSend)->click();
        // One upload, with the address in GBK: the two Chinese characters arrive as four bytes and
        // the ASCII rest is unchanged.
        EXPECT_EQ(host.uploads, std::vector<std::string>{"\xB1\xA8\xBE\xAF@example.org"});
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
        EXPECT_EQ(appConfig.alarmMailbox, "old@139.com");
        EXPECT_FALSE(ConfigFileExists());
    }
}

// The limit counts GBK bytes, while size() below counts UTF-16 units, so the same number of
// characters may or may not fit.
TEST_F(SettingsTest, EditsTakeOnlyWhatFitsTheFileAsGbk) {
    SettingsDialog dialog(host);
    QLineEdit* mailbox = Edit(dialog, SettingsControl::MailboxEdit);
    // 16383 two-byte characters are 32766 bytes: one byte more fits, two do not.
    mailbox->setText(QString(16383, QChar(0x62A5)));
    TypeText(mailbox, "a");
    EXPECT_EQ(mailbox->text().size(), 16384);
    // The text is now 32767 bytes long, and a further letter would make 32768, so the key press is
    // refused and the size stays 16384.
    TypeText(mailbox, "b");
    EXPECT_EQ(mailbox->text().size(), 16384);
    // Back to 32766 bytes. A two-byte character would again make 32768, so it is refused whole
    // although one byte is still free.
    mailbox->setText(QString(16383, QChar(0x62A5)));
    TypeText(mailbox, U("报"));
    EXPECT_EQ(mailbox->text().size(), 16383);

    // A character that GBK cannot hold is refused rather than stored as '?'.
    Type(dialog, SettingsControl::MailboxEdit, U("a\U0001F600b"));
    // TypeText sends the surrogate pair as a single key press, so only that press is refused and
    // the letters on both sides remain.
    EXPECT_EQ(mailbox->text(), U("ab"));

    // No button is pressed in this test, so the edit's text is taken over explicitly before
    // Mailbox() is compared.
    dialog.ReadEdits();
    EXPECT_EQ(dialog.Mailbox(), "ab");
}

// FF FF is not a valid GBK character, so decoding the address for display and encoding it again
// could not restore it. An edit the user left alone must therefore keep its original bytes, both
// in memory and in the file.
TEST_F(SettingsTest, AnUntouchedEditKeepsBytesThatAreNoGbk) {
    const std::string damaged = "\xFF\xFFx@example.org";
    appConfig.alarmMailbox = damaged;
    RunOpened(host, [](SettingsDialog& d) { ClickSave(d); });
    EXPECT_EQ(appConfig.alarmMailbox, damaged);
    EXPECT_EQ(LoadConfigFile(kConfigFileName).alarmMailbox, damaged);
}

namespace {

// A person's click: at the middle of where the template puts the control, delivered to the
// dialog's window, which decides which widget gets it.
void ClickAtControl(SettingsDialog& dialog, int id) {
    const ControlTemplate* control = FindControl(SettingsDialogTemplate(), id);
    // An ASSERT in a helper leaves only the helper. The calling action goes on with its next step,
    // and the failure is still recorded.
    ASSERT_NE(control, nullptr) << id;
    // Input sent to the window handle needs a window that is already on screen, and this wait lets
    // the event loop bring it there.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QPoint point = dialog.Controls().ToPixels(control->rect).center();
    // Aimed at the window rather than the widget, so Qt's own hit testing picks the receiver. A
    // group box lying over the control would take the click, a fault that calling click() on the
    // button would not show.
    QTest::mouseClick(dialog.windowHandle(), Qt::LeftButton, Qt::NoModifier, point);
}

// Key presses to the window: they reach whatever the clicks gave the focus.
void TypeIntoWindow(SettingsDialog& dialog, const char* text) {
    // This keyClick takes one char at a time, so the text has to be plain ASCII; TypeText handles
    // other characters.
    for (const char* c = text; *c != '\0'; ++c) {
        QTest::keyClick(dialog.windowHandle(), *c);
    }
}

}  // namespace

TEST_F(SettingsTest, ClicksAtWindowPositionsSetAndSaveTheViewingPassword) {
    // The click order below relies on opening without a password, when the edits are read-only
    // until the radio is clicked.
    ASSERT_TRUE(appConfig.viewPassword.empty());
    const int result = RunOpened(host, [](SettingsDialog& dialog) {
        // Three things build on each other here: the radio makes the edits writable, a click gives
        // an edit the focus, and only then do the window's key presses reach it.
        ClickAtControl(dialog, SettingsControl::PasswordRadio);
        ClickAtControl(dialog, SettingsControl::PasswordEdit);
        TypeIntoWindow(dialog, "k7secret");
        ClickAtControl(dialog, SettingsControl::ConfirmEdit);
        TypeIntoWindow(dialog, "k7secret");
        ClickAtControl(dialog, SettingsControl::Save);
    });
    EXPECT_EQ(result, QDialog::Accepted);
    ASSERT_TRUE(ConfigFileExists());
    EXPECT_EQ(LoadConfigFile(kConfigFileName).viewPassword, "k7secret");
}

TEST_F(SettingsTest, ClickAtTheSnapshotSwitchTurnsItOffInTheSavedFile) {
    // The default configuration must start with the switch on, otherwise the click would turn it
    // on instead.
    ASSERT_EQ(appConfig.snapshotMode, "snapshot10s");
    const int result = RunOpened(host, [](SettingsDialog& dialog) {
        ClickAtControl(dialog, SettingsControl::SnapshotSwitch);
        // The switch alone writes no file; Save is what carries the changed mode to disk.
        ClickAtControl(dialog, SettingsControl::Save);
    });
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(host.snapshotCalls, std::vector<int>{0});
    ASSERT_TRUE(ConfigFileExists());
    EXPECT_EQ(LoadConfigFile(kConfigFileName).snapshotMode, "nosnapshot");
}

TEST_F(SettingsTest, ReadOnlyPasswordEditsAreFilledWithTheWindowFace) {
    // Without a password the edits open read-only, which is the state whose fill is compared here.
    appConfig.viewPassword.clear();
    SettingsDialog dialog(host);
    QLineEdit* password = dialog.Controls().Edit(SettingsControl::PasswordEdit);
    QLineEdit* mailbox = dialog.Controls().Edit(SettingsControl::MailboxEdit);
    ASSERT_TRUE(password->isReadOnly());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QImage readOnly = password->grab().toImage();
    // The mailbox edit is always writable, so its picture shows the normal fill to compare with.
    const QImage writable = mailbox->grab().toImage();
    // Near the right end, clear of the text and the frame.
    const QPoint inside(password->width() - 4, password->height() / 2);
    // Taken from the dialog's palette instead of a fixed colour, so the check holds under any
    // theme whose window and edit colours differ.
    const QColor face = dialog.palette().color(QPalette::Window);
    EXPECT_EQ(QColor(readOnly.pixel(inside)), face);
    EXPECT_NE(QColor(writable.pixel(inside)), face);
    // Choosing a password makes them writable, and white again.
    dialog.Controls().Radio(SettingsControl::PasswordRadio)->click();
    // Grabs the edit again, because the earlier image does not follow the widget, and compares it
    // with the mailbox's fill at the same point.
    EXPECT_EQ(QColor(password->grab().toImage().pixel(inside)), QColor(writable.pixel(inside)));
}
