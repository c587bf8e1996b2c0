// The window in English, as where the user's locale is English: every text is the English one,
// and each fits the control the template gives it (the templates' sizes are the same in both
// languages). Back to Chinese after each test.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "alarm/alarm_recording.h"
#include "alarm/status_line.h"
#include "capture/video_capture.h"
#include "config/app_config.h"
#include "ui/app/main_window.h"
#include "ui/controls/group_box.h"
#include "ui/desktop/message_box.h"
#include "ui/desktop/ui_language.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/templates/dialog_static.h"
#include "ui/templates/strings.h"
#include "window_folder_test.h"

namespace {

// Room a push button keeps either side of its text (the frame and a little air).
constexpr int kButtonMargin = 6;

// One character is enough for a yes. The range runs from the CJK punctuation at U+3000 to the end
// of the unified ideographs block at U+9FFF, so a text left half translated is found too.
bool HasChinese(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF; });
}

// What does not fit of one control's text, or nothing.
std::string Overflow(QWidget* control) {
    // Measured with the control's own font, since controls need not share one. The result is a
    // sentence for the failure message; if several lines are too wide, the last one found is the
    // one reported.
    const QFontMetrics metrics(control->font());
    const int width = control->width();
    std::string problem;
    auto tooWide = [&](const QString& text, int room) {
        if (metrics.horizontalAdvance(text) > room) {
            problem = "'" + text.toStdString() + "' is " +
                      std::to_string(metrics.horizontalAdvance(text)) + " px wide, room " +
                      std::to_string(room);
        }
    };
    if (auto* label = qobject_cast<DialogStatic*>(control)) {
        // Labels with another look than text, and empty ones, have nothing to measure and count as
        // fitting.
        if (label->Appearance() != DialogStatic::Look::Text || label->Text().isEmpty()) {
            return {};
        }
        // The lines are taken as the label breaks them, so width is checked per laid-out line and
        // not for the whole text.
        const QStringList lines = label->LaidOutLines();
        for (const QString& line : lines) {
            tooWide(line, width);
        }
        // The last line may reach a few pixels past the box, as the Chinese ones do: the pitch
        // holds the em box and a little air.
        const int lineHeight = QFontInfo(label->font()).pixelSize();
        // The pitch counts between lines and the last line adds only the font's height. With three
        // lines, a pitch of 15 and a 12 px font that is 2 * 15 + 12 = 42 px, where three full
        // pitches would ask for 45.
        if ((lines.size() - 1) * label->LinePitch() + lineHeight > control->height()) {
            problem = "'" + label->Text().toStdString() + "' takes " +
                      std::to_string(lines.size()) + " lines";
        }
    } else if (auto* radio = qobject_cast<QRadioButton*>(control)) {
        // The round indicator and the gap after it are taken off the width; both come from the
        // style, so the room follows the style in use.
        const int indicator = radio->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
                              radio->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing);
        tooWide(radio->text(), width - indicator);
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
        // The ampersand marks the shortcut key and is not drawn, so it must not count as width.
        // The margin is taken off on both sides: a button 75 px wide leaves 75 - 12 = 63 px for
        // its text.
        tooWide(QString(button->text()).remove(QLatin1Char('&')), width - 2 * kButtonMargin);
    } else if (auto* box = qobject_cast<GroupBox*>(control)) {
        // The box computes where its title goes; the title fits if its right end lies within the
        // control.
        const GroupBox::TitleGeometry title = box->ComputeTitleGeometry();
        if (title.x2 > width) {
            problem = "the title '" + box->TakenTitle().toStdString() + "' runs out";
        }
    } else if (auto* plain = qobject_cast<QGroupBox*>(control)) {
        tooWide(plain->title(), width - 16);
    }
    return problem;
}

// Every control of a built dialog: its text is English and fits.
void ExpectEnglishAndFitting(const DialogControls& controls, const std::string& where) {
    // A control that is no label, button or group box gives an empty text and passes. Push and
    // radio buttons share the QAbstractButton branch here, while Overflow tells them apart because
    // their room differs.
    for (QWidget* control : controls.InOrder()) {
        const std::string problem = Overflow(control);
        EXPECT_TRUE(problem.empty()) << where << ": " << problem;
        QString text;
        if (auto* label = qobject_cast<DialogStatic*>(control)) {
            text = label->Text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            text = button->text();
        } else if (auto* box = qobject_cast<QGroupBox*>(control)) {
            text = box->title();
        }
        EXPECT_FALSE(HasChinese(text)) << where << ": '" << text.toStdString() << "'";
    }
}

// The texts of a control shown one after the other, each of which must fit.
void ExpectEachFits(DialogStatic* control, const QStringList& texts) {
    // The control keeps the last text of the list afterwards. Callers that still need what it
    // showed before have to read it first.
    for (const QString& text : texts) {
        control->SetText(text);
        EXPECT_FALSE(HasChinese(text)) << text.toStdString();
        const std::string problem = Overflow(control);
        EXPECT_TRUE(problem.empty()) << problem;
    }
}

// A settings host that touches nothing outside the test. Only the auto-start flag has state, so
// that toggling it in the dialog reads back changed. SendAlarmUpload reports failure, the answer
// under which the test send is expected to say "Not sent".
class NothingToSettle : public SettingsHost {
  public:
    void SetSnapshotEnabled(bool) override {}
    bool IsAutoStartEnabled() override { return autoStart; }
    void EnableAutoStart() override { autoStart = true; }
    void DisableAutoStart() override { autoStart = false; }
    void RefreshStatusPanel() override {}
    bool SendAlarmUpload(const std::string&) override { return false; }
    bool autoStart = false;
};

// Logged in as far as the status line asks.
class LoggedInWindow : public MainWindow {
  public:
    // The options are read when the window is constructed, so OSTAVEL_CAMERA must be set before;
    // SetUp does that.
    LoggedInWindow() : MainWindow(ReadRunOptions()) {}
    bool IsRelayLoggedIn() const override { return true; }
};

class EnglishTextsTest : public WindowFolderTest {
  protected:
    void SetUp() override {
        WindowFolderTest::SetUp();
        // The language goes in before the test body builds any window or dialog, and without it
        // nothing below would mean anything, hence the assertion.
        ASSERT_TRUE(InstallUiLanguage(UiLanguage::English));
        // Records the text and returns at once, so no message box waits for a click. The function
        // holds this fixture's address and has to be taken out again in TearDown.
        SetMessagePresenter([this](QWidget*, const QString& text) { messages.append(text); });
        appConfig = DefaultConfig();
        appConfig.alarmMailbox = "13800000000@139.com";
        setenv("OSTAVEL_CAMERA", "none", 1);
    }
    // Presenter, language, configuration and status line are shared by the whole process; each is
    // put back here so that tests running later do not inherit English texts or the mailbox.
    void TearDown() override {
        SetMessagePresenter({});
        InstallUiLanguage(UiLanguage::Chinese);
        appConfig = AppConfig{};
        statusLine.Set("");
        WindowFolderTest::TearDown();
    }
    QStringList messages;
};

TEST_F(EnglishTextsTest, TheSettingsDialogInEveryStateFitsItsTemplate) {
    NothingToSettle host;
    SettingsDialog dialog(host);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Settings"));
    // The first round checks the dialog as it opens, then both switches are flipped and the second
    // round checks the opposite state. The last toggles bring both back.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ExpectEnglishAndFitting(dialog.Controls(), "settings");
        dialog.ToggleSnapshot();
        dialog.ToggleAutoStart();
    }
    dialog.TestSend();
    // Asserted because front() on an empty list is not allowed.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.front(),
              QStringLiteral("Not sent: no login to the server; check the network"));
}

TEST_F(EnglishTextsTest, TheAboutBoxNamesTheVersionAndTheProjectsAddress) {
    AboutDialog about;
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About Ostavel"));
    ExpectEnglishAndFitting(about.Controls(), "about");
    EXPECT_EQ(about.Controls().Static(AboutControl::Version)->Text(),
              QStringLiteral("Ostavel version " OSTAVEL_VERSION));
    EXPECT_TRUE(about.Controls()
                    .Static(AboutControl::ProjectAddress)
                    ->Text()
                    .startsWith(QStringLiteral("https://")));
}

// The status line and the relay line with every text they show, the core's alarm texts too,
// with the longest numbers and the default address.
TEST_F(EnglishTextsTest, TheMainWindowAndEveryStatusTextFitTheirControls) {
    // Initialize is expected to succeed without a camera: the missing camera leads to one message
    // and the window is still usable.
    LoggedInWindow window;
    ASSERT_TRUE(window.Initialize());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Ostavel Home Watch"));
    EXPECT_EQ(messages, QStringList{QStringLiteral(
                            "The camera cannot be opened. Plug in the USB camera and start the "
                            "program again!")});
    window.RefreshStatusPanel();
    ExpectEnglishAndFitting(window.Controls(), "main window");
    // A saved password that no login carried yet.
    ExpectEachFits(window.Controls().Static(MainWindowControl::PasswordState),
                   {QCoreApplication::translate("MainWindow", "观看密码:连接服务器后生效")});
    EXPECT_EQ(window.ContextMenu()->actions().back()->text(), QStringLiteral("&About Ostavel..."));
    for (QAction* action : window.ContextMenu()->actions()) {
        EXPECT_FALSE(HasChinese(action->text())) << action->text().toStdString();
    }

    DialogStatic* status = window.Controls().Static(MainWindowControl::StatusLine);
    DialogStatic* relay = window.Controls().Static(MainWindowControl::RelayLine);
    // The texts are collected first and measured together at the end, because ExpectEachFits
    // writes into the status label and would overwrite what the events have just shown.
    QStringList statusTexts;
    // Three switches give 2 * 2 * 2 = 8 texts. The first has all three false, which is the one
    // compared word for word below.
    for (bool mailbox : {false, true}) {
        for (bool snapshot : {false, true}) {
            for (bool loggedIn : {false, true}) {
                statusTexts << ShownText(AlarmStatusText(mailbox, snapshot, loggedIn));
            }
        }
    }
    statusTexts << ShownText(kNoDiskSpaceText);
    EXPECT_EQ(statusTexts.front(),
              QStringLiteral("Change seen; no mailbox, no alarm mail. Smart snapshot off: no "
                             "pictures"));
    // Drops the camera message, so that the list compared after the events holds only what they
    // caused.
    messages.clear();
    // The largest 32-bit signed number, ten digits long, is the widest ID a relay event can carry
    // in an int of that size.
    appConfig.cameraId = "2147483647";
    // VersionRefused has to stay last: the relay line and the message are compared after the loop
    // and must still be the ones of that event.
    for (RelayEventCode code : {RelayEventCode::CertificateRefused, RelayEventCode::LoginFailed,
                                RelayEventCode::ViewerStarted, RelayEventCode::ViewerStopped,
                                RelayEventCode::LoggedIn, RelayEventCode::VersionRefused}) {
        window.HandleRelayEvent(RelayEvent{code, 2147483647});
        statusTexts << status->Text();
        if (code == RelayEventCode::LoggedIn) {
            EXPECT_EQ(relay->Text(), QStringLiteral("Logged in, camera ID: 2147483647"));
            EXPECT_EQ(status->Text(), QStringLiteral("Capturing; watch with the CID 2147483647"));
            // After a login the shared status line holds the same text as the label, not only the
            // label itself.
            EXPECT_EQ(QString::fromStdString(statusLine.Get()), status->Text());
        }
        // Puts the relay line's own text back into it, so the check leaves the label unchanged for
        // the comparison after the loop.
        ExpectEachFits(relay, {relay->Text()});
    }
    EXPECT_EQ(relay->Text(), QStringLiteral("Version not supported; get a newer one at "
                                            "http://127.0.0.1:8080/"));
    EXPECT_EQ(messages, QStringList{relay->Text()});
    for (CameraHealth health :
         {CameraHealth::NoPicture, CameraHealth::Frozen, CameraHealth::Dark}) {
        window.ShowCameraHealth(health);
        statusTexts << status->Text();
    }
    ExpectEachFits(status, statusTexts);
    window.CleanUp();
}

}  // namespace
