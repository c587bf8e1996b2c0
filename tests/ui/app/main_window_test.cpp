/*
 * Drives the real main window through its buttons, menu, relay events and ways of closing, and
 * reads the results from its labels, the shared configuration and the file written to a temporary
 * folder. The fixture replaces message boxes, the browser and the power-off with recorders, so a
 * test sees what was asked for without it happening. The environment has to be set before a window
 * is constructed, since the window takes its options then. Modal dialogs are answered by a timer
 * queued beforehand, and calls from a second thread need the test's own thread to keep processing
 * events until they return.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <thread>

#include "alarm/status_line.h"
#include "config/app_config.h"
#include "link/relay_session.h"
#include "platform/instance_lock.h"
#include "platform/program_folder.h"
#include "platform/run_options.h"
#include "support/pump_events.h"
#include "support/temp_folder.h"
#include "support/text_file.h"
#include "ui/app/application.h"
#include "ui/app/main_window.h"
#include "ui/app/preview_widget.h"
#include "ui/controls/group_box.h"
#include "ui/desktop/activation_listener.h"
#include "ui/desktop/message_box.h"
#include "ui/desktop/power_off.h"
#include "ui/desktop/termination_signals.h"
#include "ui/desktop/url_opener.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/templates/dialog_static.h"
#include "window_folder_test.h"

namespace {

namespace fs = std::filesystem;

// With OSTAVEL_CAMERA set to none, Initialize brings up this message. Tests that compare the
// recorded messages therefore expect it first in the list or clear the list after Initialize.
const QString kNoCameraText = QStringLiteral("无法打开视频采集设备。请插好USB摄像头并重启程序！");

// The window of a test, with the relay's logged-in state under the test's control.
class TestWindow : public MainWindow {
  public:
    TestWindow() : MainWindow(ReadRunOptions()) {}
    // Starts as not logged in. The window asks through the virtual function, so a test can change
    // the answer at any time without a relay session.
    bool loggedIn = false;
    bool IsRelayLoggedIn() const override { return loggedIn; }
};

// Each test runs in a fresh working folder (so the configuration file lands there) without a
// camera, with recorded message boxes, URLs and power-off requests.
class MainWindowTest : public WindowFolderTest {
  protected:
    void SetUp() override {
        WindowFolderTest::SetUp();
        // A failed assertion in the base's SetUp leaves only that function, not this one. Without
        // the check the setup would go on without its folder.
        if (HasFatalFailure()) {
            return;
        }
        // Has to come before any TestWindow is built, because its constructor reads the run
        // options.
        environment.Set("OSTAVEL_CAMERA", "none");
        // The text is recorded before the hook runs, and the hook runs while the caller is still
        // inside its message box call. A test can use that moment to look at the state while the
        // box would be open.
        SetMessagePresenter([this](QWidget*, const QString& text) {
            messages.append(text);
            if (onMessage) {
                onMessage(text);
            }
        });
        // The answer is read from the member at the time of the call, so a test can choose it per
        // case. The address is recorded even when the answer is a refusal.
        SetUrlOpener([this](const QUrl& url) {
            urls.append(url.toString());
            return opening;
        });
        // Counts each request, also a refused one, and gives an error text only with a refusal.
        SetPowerOffFunction([this] {
            ++powerOffRequests;
            return PowerOffResult{powerOffAccepted, powerOffAccepted ? "" : "refused by the test"};
        });
        appConfig = AppConfig{};
        statusLine.Set("");
    }

    // The three functions hold this fixture's address and must be gone before it is destroyed.
    void TearDown() override {
        SetMessagePresenter({});
        SetUrlOpener({});
        SetPowerOffFunction({});
        WindowFolderTest::TearDown();
    }

    QString ConfigPath() const {
        return QString::fromStdString((folder / kConfigFileName).string());
    }
    bool ConfigWritten() const { return QFile::exists(ConfigPath()); }

    static QString Text(const MainWindow& window, int id) {
        return window.Controls().Static(id)->Text();
    }

    QStringList messages;
    QStringList urls;
    UrlOpening opening = UrlOpening::Opened;
    std::function<void(const QString&)> onMessage;
    int powerOffRequests = 0;
    bool powerOffAccepted = true;
};

TEST_F(MainWindowTest, WithoutCameraShowsTheWindowAtRest) {
    TestWindow window;
    ASSERT_TRUE(window.Initialize());
    EXPECT_EQ(messages, QStringList{kNoCameraText});
    EXPECT_EQ(window.DeviceOpen(), 0);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Ostavel移动看家电脑端"));
    EXPECT_FALSE(window.windowIcon().isNull());
    // isHidden and not isVisible: the window has not been shown yet, and until then isVisible
    // would be false for every control, hidden or not.
    EXPECT_TRUE(window.Controls().Control(MainWindowControl::StatusLine)->isHidden());
    EXPECT_EQ(Text(window, MainWindowControl::RelayLine), QStringLiteral("静态"));
    EXPECT_FALSE(window.RelayRunning());
    EXPECT_FALSE(window.BuffersAllocated());
    EXPECT_EQ(mainWindow, &window);
    // Preview 290 x 237 centred in its group box (32, 26, 328, 294).
    EXPECT_EQ(window.Controls().Control(MainWindowControl::Preview)->geometry(),
              QRect(51, 54, 290, 237));
    EXPECT_EQ(window.Preview()->CurrentImage().pixel(88, 72), qRgb(0, 0, 0));
    for (int id : {MainWindowControl::PreviewBox, MainWindowControl::CameraBox,
                   MainWindowControl::StatusBox}) {
        // The pointer is used on the next line, so a missing box must end the test here.
        ASSERT_NE(window.Controls().SelfDrawnGroupBox(id), nullptr);
        EXPECT_EQ(window.Controls().SelfDrawnGroupBox(id)->TitleColor(), QColor(0, 0, 200));
    }
    // The expected focus is on the settings button once the window is shown and active.
    window.show();
    QApplication::setActiveWindow(&window);
    EXPECT_EQ(window.focusWidget(), window.Controls().Button(MainWindowControl::SettingsButton));
}

// The origin is the box's corner plus half the difference in size, cut toward zero. For the real
// box that is 32 + (328 - 290) / 2 = 51 and 26 + (294 - 237) / 2 = 26 + 28 = 54. The sign matters
// for boxes smaller than the preview: (281 - 290) / 2 is -4, while rounding down would give -5 and
// move the picture one pixel left. The last row gives 5 - 95 = -90 and 5 - 68 = -63.
TEST_F(MainWindowTest, PreviewPlacementRoundsTowardZero) {
    struct Case {
        QRect box;
        QPoint origin;
    };
    const Case cases[] = {
        {QRect(32, 26, 328, 294), QPoint(51, 54)},
        {QRect(0, 0, 291, 238), QPoint(0, 0)},      // +0.5 -> 0
        {QRect(10, 10, 281, 230), QPoint(6, 7)},    // -4.5 -> -4, -3.5 -> -3
        {QRect(10, 10, 289, 236), QPoint(10, 10)},  // -0.5 -> 0
        {QRect(5, 5, 100, 100), QPoint(-90, -63)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PreviewOrigin(c.box), c.origin) << c.box.width() << "x" << c.box.height();
    }
}

TEST_F(MainWindowTest, StatusPanelFollowsTheConfiguration) {
    TestWindow window;
    window.Initialize();
    const QString folderText = QString::fromLocal8Bit(ProgramDirectory().c_str());
    // Defaults (no file).
    EXPECT_EQ(Text(window, MainWindowControl::MailState),
              QStringLiteral("报警邮件推送:已启用 \r\n \r\n地址: @139.com"));
    // The two line breaks make three lines, the middle one holding just a space. A label that
    // dropped it would show the address directly below the state.
    EXPECT_EQ(window.Controls().Static(MainWindowControl::MailState)->LaidOutLines().size(), 3);
    EXPECT_EQ(Text(window, MainWindowControl::SnapshotState),
              QStringLiteral("智能抓拍:已启用 \r\n \r\n保存路径:") + folderText);
    EXPECT_TRUE(window.Controls().Static(MainWindowControl::SnapshotState)->isEnabled());
    EXPECT_EQ(Text(window, MainWindowControl::PasswordState), QStringLiteral("观看密码:未启用"));

    // What counts as switched on is simple: any password and any mailbox that is not empty, even
    // "1" or "x". For the snapshot, "nosnapshot" and the empty mode are off and other values are
    // on.
    struct Case {
        std::string password;
        std::string mailbox;
        std::string snapshotMode;
        QString passwordText;
        QString mailText;
        bool snapshotOn;
    };
    const Case cases[] = {
        {"1", "", "nosnapshot", QStringLiteral("观看密码:已启用"),
         QStringLiteral("报警邮件推送:未启用"), false},
        {std::string(40, 'p'), "me@qq.com", "", QStringLiteral("观看密码:已启用"),
         QStringLiteral("报警邮件推送:已启用 \r\n \r\n地址: me@qq.com"), false},
        // GBK "家@139.com" shows converted; an unknown mode shows as on.
        {"", "\xBC\xD2@139.com", "whatever", QStringLiteral("观看密码:未启用"),
         QStringLiteral("报警邮件推送:已启用 \r\n \r\n地址: 家@139.com"), true},
        {"", "x", "snapshot20s", QStringLiteral("观看密码:未启用"),
         QStringLiteral("报警邮件推送:已启用 \r\n \r\n地址: x"), true},
    };
    for (const Case& c : cases) {
        appConfig.viewPassword = c.password;
        appConfig.alarmMailbox = c.mailbox;
        appConfig.snapshotMode = c.snapshotMode;
        // The labels are compared only after this call, which brings the changed configuration
        // into the panel.
        window.RefreshStatusPanel();
        EXPECT_EQ(Text(window, MainWindowControl::PasswordState), c.passwordText);
        EXPECT_EQ(Text(window, MainWindowControl::MailState), c.mailText);
        // Off is shown twice, by the text and by the disabled label, and both have to change
        // together.
        EXPECT_EQ(window.Controls().Static(MainWindowControl::SnapshotState)->isEnabled(),
                  c.snapshotOn)
            << c.snapshotMode;
        EXPECT_EQ(Text(window, MainWindowControl::SnapshotState),
                  c.snapshotOn ? QStringLiteral("智能抓拍:已启用 \r\n \r\n保存路径:") + folderText
                               : QStringLiteral("智能抓拍:未启用"));
    }
}

TEST_F(MainWindowTest, EveryWayOfClosingWritesTheConfiguration) {
    // Escape, the window's close, accept and the termination call have to end in the same state.
    // The last one takes no window and must find the open one itself.
    const std::vector<std::function<void(MainWindow&)>> ways = {
        [](MainWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); },
        [](MainWindow& w) { w.close(); },
        [](MainWindow& w) { w.accept(); },  // command 1
        [](MainWindow&) { Application::CloseForTermination(); },
    };
    for (size_t i = 0; i < ways.size(); ++i) {
        // The way tried before has left its file; if it stayed, a way that writes nothing would go
        // unnoticed.
        QFile::remove(ConfigPath());
        TestWindow window;
        window.Initialize();
        window.show();
        // Set after Initialize and changed only in memory, so finding 777 in the file proves that
        // closing wrote the current values.
        appConfig.cameraId = "777";
        ASSERT_FALSE(ConfigWritten());
        ways[i](window);
        EXPECT_TRUE(window.Closed()) << i;
        EXPECT_FALSE(window.isVisible()) << i;
        EXPECT_TRUE(ConfigWritten()) << i;
        EXPECT_EQ(LoadConfigFile(ConfigPath().toStdString()).cameraId, "777") << i;
    }
}

TEST_F(MainWindowTest, TerminationSignalClosesAboutBoxAndWindow) {
    TerminationSignalWatcher watcher;
    // Asserted before the signal is raised: without an active watcher SIGTERM would end the whole
    // test program.
    ASSERT_TRUE(watcher.IsActive());
    QObject::connect(&watcher, &TerminationSignalWatcher::TerminationRequested,
                     [](int) { Application::CloseForTermination(); });
    TestWindow window;
    window.Initialize();
    window.show();
    bool aboutSeen = false;
    // Queued before the menu item is triggered, because that call does not return while the About
    // box is open. The timer fires inside the box's own event loop, where the box is the active
    // modal widget, and raises the signal from there.
    QTimer::singleShot(0, [&aboutSeen] {
        aboutSeen = qobject_cast<AboutDialog*>(QApplication::activeModalWidget()) != nullptr;
        EXPECT_EQ(raise(SIGTERM), 0);
    });
    // The About item: the last entry after a separator.
    const QList<QAction*> actions = window.ContextMenu()->actions();
    // Guards the index size() - 2 below.
    ASSERT_GE(actions.size(), 2);
    EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());
    EXPECT_EQ(actions.back()->text(), QStringLiteral("关于 Ostavel(&A)..."));
    actions.back()->trigger();  // runs the About box until the signal closes it
    // Reached only after the box has gone. The flag shows that the signal really came while the
    // box was open, and not before or after it.
    EXPECT_TRUE(aboutSeen);
    EXPECT_TRUE(window.Closed());
    EXPECT_TRUE(ConfigWritten());
}

// The help page is the relay's while the camera is logged in to it, else the one installed with
// the program; the hint names the phone page of the same relay. A browser that cannot be
// started is said, with the address.
TEST_F(MainWindowTest, FaqButtonOpensTheHelpPageOfTheRelayOrTheInstalledOne) {
    // A small data folder with the help page at the place the program looks for it below
    // XDG_DATA_DIRS. Cases without an installed page point the variable at a folder that does not
    // exist.
    const fs::path data = folder / "data";
    fs::create_directories(data / "ostavel/help");
    WriteTextFile(data / "ostavel/help/help.html", "<!doctype html>");
    const QString installed =
        QUrl::fromLocalFile(QString::fromStdString((data / "ostavel/help/help.html").string()))
            .toString();
    // The choice of page follows two conditions. Logged in, the relay's page is opened even if one
    // is installed; not logged in, the installed one is used, and if there is none the relay's
    // address is still the last resort. The hint names the phone page in every case and does not
    // depend on the login.
    struct Case {
        const char* name;
        const char* viewerUrl;  // OSTAVEL_VIEWER_URL, or nothing
        bool loggedIn;
        bool helpInstalled;
        UrlOpening opening;
        QString hintEnd;
        QString opened;
        QString message;
    };
    const QString relayHelp = QStringLiteral("http://127.0.0.1:8080/help?lang=zh");
    const Case cases[] = {
        {"logged in",
         nullptr,
         true,
         true,
         UrlOpening::Opened,
         QStringLiteral("http://127.0.0.1:8080/"),
         relayHelp,
         {}},
        {"no relay, no page installed",
         nullptr,
         false,
         false,
         UrlOpening::Opened,
         QStringLiteral("http://127.0.0.1:8080/"),
         relayHelp,
         {}},
        {"no relay, the installed page",
         nullptr,
         false,
         true,
         UrlOpening::Opened,
         QStringLiteral("http://127.0.0.1:8080/"),
         installed,
         {}},
        {"the viewer elsewhere",
         "https://cam.example.org/watch",
         true,
         false,
         UrlOpening::Opened,
         QStringLiteral("https://cam.example.org/watch"),
         QStringLiteral("https://cam.example.org/watch/help?lang=zh"),
         {}},
        {"as root", nullptr, true, false, UrlOpening::RefusedAsRoot,
         QStringLiteral("http://127.0.0.1:8080/"), relayHelp,
         QStringLiteral("以root身份运行时无法启动浏览器。请用浏览器打开：\r\n") + relayHelp},
        {"no browser", nullptr, true, false, UrlOpening::Failed,
         QStringLiteral("http://127.0.0.1:8080/"), relayHelp,
         QStringLiteral("无法打开浏览器。请用浏览器打开：\r\n") + relayHelp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.viewerUrl != nullptr) {
            setenv("OSTAVEL_VIEWER_URL", c.viewerUrl, 1);
        } else {
            unsetenv("OSTAVEL_VIEWER_URL");
        }
        setenv("XDG_DATA_DIRS", (c.helpInstalled ? data : folder / "nothing").c_str(), 1);
        opening = c.opening;
        urls.clear();
        messages.clear();
        TestWindow window;
        window.Initialize();
        window.loggedIn = c.loggedIn;
        // Removes the camera message of Initialize, so that an empty list below means the browser
        // was started without a word.
        messages.clear();
        EXPECT_TRUE(Text(window, MainWindowControl::ViewerHint)
                        .startsWith(QStringLiteral("下载iPhone,Android手机客户端请访问:")));
        EXPECT_TRUE(Text(window, MainWindowControl::ViewerHint).endsWith(c.hintEnd))
            << Text(window, MainWindowControl::ViewerHint).toStdString();
        window.Controls().Button(MainWindowControl::FaqButton)->click();
        // One address per click, also where the opener refuses or fails; the message then repeats
        // the same address for the user to open by hand.
        EXPECT_EQ(urls, QStringList{c.opened});
        EXPECT_EQ(messages, c.message.isEmpty() ? QStringList{} : QStringList{c.message});
    }
    // Both variables belong to the process and would otherwise reach later tests.
    unsetenv("OSTAVEL_VIEWER_URL");
    unsetenv("XDG_DATA_DIRS");
}

TEST_F(MainWindowTest, SettingsButtonOpensTheDialogAndSaveRefreshesThePanel) {
    TestWindow window;
    window.Initialize();
    window.show();
    QString title;
    // Queued first because the click below blocks until the dialog closes. The function then runs
    // in the dialog's event loop and plays the user.
    QTimer::singleShot(0, [&title] {
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        // Typing adds to what the field holds, and the default mailbox text is in it, so it is
        // emptied first.
        dialog->Controls().Edit(SettingsControl::MailboxEdit)->clear();
        QTest::keyClicks(dialog->Controls().Edit(SettingsControl::MailboxEdit),
                         QStringLiteral("me@example.org"));
        // Save also closes the dialog, which lets the click on the settings button return.
        dialog->Controls().Button(SettingsControl::Save)->click();
    });
    window.Controls().Button(MainWindowControl::SettingsButton)->click();  // modal until Save
    EXPECT_EQ(title, QStringLiteral("设置"));
    EXPECT_EQ(appConfig.alarmMailbox, "me@example.org");
    // The order is part of the check: the camera message from the start, then the restart hint
    // from saving.
    EXPECT_EQ(messages, (QStringList{kNoCameraText, QStringLiteral("请重启程序使配置生效！")}));
    EXPECT_TRUE(
        Text(window, MainWindowControl::MailState).contains(QStringLiteral("me@example.org")));
    window.CleanUp();
}

TEST_F(MainWindowTest, RelayEventTexts) {
    const QString noServer = QStringLiteral("采集中, 目前没有连接服务器，无法远程观看");
    // The phone page of the relay in use tells of the newer version.
    const QString refused = QStringLiteral("版本不支持，请到http://127.0.0.1:8080/下载更新版本！");
    // One event and the state around it. Code and value are plain integers, cast to RelayEventCode
    // later, so that a code without a meaning, 42, can be sent too. The login rows show that the
    // status text depends on IsRelayLoggedIn and not on the event alone: with the flag unset a
    // successful login still reads as not connected.
    struct Case {
        const char* name;
        std::string storedCid;
        bool loggedIn;
        int code;
        int value;
        QString relayLine;   // empty: unchanged
        QString statusText;  // the status line
        std::string statusLineAfter;
        std::string cidAfter;
        bool message;
        // Only a changed CID is written at once. The row that logs in with the stored CID 99
        // expects no file.
        std::string cidSaved = "";  // the CID in the file written at once; empty: no file
    };
    const Case cases[] = {
        {"login", "", true, 0, 4711, QStringLiteral("登陆成功，摄像头ID:4711"),
         QStringLiteral("采集中, 请使用CID为4711观看"), "采集中, 请使用CID为4711观看", "4711",
         false, "4711"},
        {"login, flag not set", "", false, 0, 12, QStringLiteral("登陆成功，摄像头ID:12"), noServer,
         "采集中, 目前没有连接服务器，无法远程观看", "12", false, "12"},
        {"login with the stored CID", "99", true, 0, 99, QStringLiteral("登陆成功，摄像头ID:99"),
         QStringLiteral("采集中, 请使用CID为99观看"), "采集中, 请使用CID为99观看", "99", false},
        {"failed without CID", "", false, 1, 0, QStringLiteral("登陆服务器失败，请检查网络"),
         noServer, "采集中, 目前没有连接服务器，无法远程观看", "", false},
        {"failed with CID", "99", false, 1, 0, QStringLiteral("登陆服务器失败，请检查网络"),
         noServer, "采集中, 目前没有连接服务器，无法远程观看", "99", false},
        {"viewer started", "99", true, 2, 0, QString(), QStringLiteral("有客户端开始观看"), "rest",
         "99", false},
        {"viewer stopped", "99", true, 3, 0, QString(), QStringLiteral("有客户端退出观看"), "rest",
         "99", false},
        {"version refused", "99", true, 5, 0, refused, QStringLiteral("before"), "rest", "99",
         true},
        {"unknown code", "99", true, 42, 7, QString(), QStringLiteral("before"), "rest", "99",
         false},
    };
    for (const Case& c : cases) {
        messages.clear();
        TestWindow window;
        window.Initialize();
        messages.clear();
        window.loggedIn = c.loggedIn;
        appConfig.cameraId = c.storedCid;
        // "rest" and "before" are markers for "not touched". They are kept apart because the label
        // and the shared status line can part: when a viewer starts or stops, the label changes
        // while the shared line stays at "rest".
        statusLine.Set("rest");
        window.Controls().Static(MainWindowControl::StatusLine)->SetText(QStringLiteral("before"));
        // Removed after Initialize, so a file found below was written by the event.
        QFile::remove(ConfigPath());
        // Taken before the event for the rows with an empty relayLine, which expect the line to
        // stay as it was.
        const QString relayBefore = Text(window, MainWindowControl::RelayLine);
        const RelayEvent event{static_cast<RelayEventCode>(c.code), c.value};
        // False is the answer for every code in this table, the unknown one included; the shutdown
        // order, tested further down, can answer true.
        EXPECT_FALSE(window.HandleRelayEvent(event)) << c.name;
        EXPECT_EQ(Text(window, MainWindowControl::RelayLine),
                  c.relayLine.isEmpty() ? relayBefore : c.relayLine)
            << c.name;
        EXPECT_EQ(Text(window, MainWindowControl::StatusLine), c.statusText) << c.name;
        EXPECT_EQ(statusLine.Get(), c.statusLineAfter) << c.name;
        EXPECT_EQ(appConfig.cameraId, c.cidAfter) << c.name;
        EXPECT_EQ(messages, c.message ? QStringList{refused} : QStringList{}) << c.name;
        // A new CID is in the file before the window closes.
        EXPECT_EQ(ConfigWritten() ? LoadConfigFile(ConfigPath().toStdString()).cameraId : "",
                  c.cidSaved)
            << c.name;
    }
}

// The handler runs on the window's thread while the reporting thread waits in Deliver. The message
// hook looks at the flag while the box counts as open: if Deliver had come back by then, it would
// be true already.
TEST_F(MainWindowTest, VersionRefusedBoxKeepsTheReportingThreadWaiting) {
    TestWindow window;
    window.Initialize();
    messages.clear();
    // Shared by two threads and therefore atomic. The plain bool below is written by the hook on
    // this thread and read here as well.
    std::atomic<bool> returned{false};
    bool waitingWhileBoxOpen = false;
    onMessage = [&](const QString&) { waitingWhileBoxOpen = !returned.load(); };
    std::thread relay([&] {
        window.RelayEvents().Deliver({RelayEventCode::VersionRefused, 0});
        returned = true;
    });
    // Events have to be processed until Deliver is back. Joining straight away would block the
    // thread the handler needs, and both would wait for each other.
    ProcessEventsUntil([&] { return returned.load(); });
    relay.join();
    EXPECT_TRUE(waitingWhileBoxOpen);
    EXPECT_EQ(messages.size(), 1);
}

TEST_F(MainWindowTest, RemoteShutdownInsideTheEventDoesNotDeadlock) {
    for (bool accepted : {true, false}) {
        // Counted anew for each of the two answers, since the fixture is the same for both rounds.
        powerOffRequests = 0;
        powerOffAccepted = accepted;
        TestWindow window;
        window.Initialize();
        window.show();
        QFile::remove(ConfigPath());
        std::atomic<bool> returned{false};
        // A plain int is enough: the thread writes it before it sets the atomic flag, and it is
        // read only after the join.
        int result = -1;
        std::thread relay([&] {
            result = window.RelayEvents().Deliver({RelayEventCode::ShutdownOrdered, 0}) ? 1 : 0;
            returned = true;
        });
        // The shutdown handler runs from this loop, and CleanUp inside it stops the relay while
        // the relay's thread is still waiting for the answer. A deadlock would show here as
        // returned never becoming true.
        ProcessEventsUntil([&] { return returned.load(); });
        relay.join();
        EXPECT_EQ(powerOffRequests, 1);
        // The configuration is saved for a refused power-off too, because the handler writes it
        // whatever the answer.
        EXPECT_TRUE(ConfigWritten());
        // The thread may be let go by the stop inside CleanUp before the handler finished;
        // then the result went to no one.
        EXPECT_TRUE(result == 0 || result == (accepted ? 1 : 0));
        // Cleaning up is not closing: the window is still open after the order, also when the
        // power-off was accepted.
        EXPECT_FALSE(window.Closed());
        // After an accepted power-off a later event is not delivered any more; after a refused
        // one the window works on and hears the relay again. Closing cleans up harmlessly.
        EXPECT_FALSE(window.RelayEvents().Deliver({RelayEventCode::ShutdownOrdered, 0}));
        // The count tells the two reasons for the false answer apart. After an accepted power-off
        // the event did not reach the handler and the count stays at 1; after a refusal the
        // handler ran again, asked a second time and was refused again, which makes 2.
        EXPECT_EQ(powerOffRequests, accepted ? 1 : 2);
        // Removed once more, so that the file found after close is the one that closing wrote.
        QFile::remove(ConfigPath());
        window.close();
        EXPECT_TRUE(ConfigWritten());
    }
}

}  // namespace

namespace {

// A later start in the same folder asks over the real socket; the minimised window that
// another window had covered comes back and takes the focus.
TEST_F(MainWindowTest, AStartInTheSameFolderBringsTheWindowToTheFront) {
    TestWindow window;
    window.Initialize();
    window.show();
    QWidget other;
    other.show();
    other.activateWindow();
    // The window system activates, and below minimises, in its own time, so each state is awaited
    // before the next step. Otherwise the window might never have been in the background and the
    // test would prove nothing.
    ASSERT_TRUE(ProcessEventsUntil([&] { return other.isActiveWindow(); }));
    window.showMinimized();
    ASSERT_TRUE(ProcessEventsUntil([&] { return window.isMinimized(); }));

    const QString socket = QString::fromStdString((folder / "instance.socket").string());
    // The listener answers from this thread's event loop and calls BringToFront, which gets no
    // window and has to find the running one.
    ActivationListener listener(socket, &Application::BringToFront);
    ASSERT_TRUE(listener.Listening());
    // -1 stands for "no answer yet", so a refusal (0) also ends the wait below and is then
    // reported by the comparison.
    std::atomic<int> answered = -1;
    // The asking side waits for its answer and needs a thread of its own; on this thread it would
    // keep the listener from running.
    std::thread secondStart(
        [&] { answered = RequestActivation(socket.toStdString(), 5000) ? 1 : 0; });
    EXPECT_TRUE(ProcessEventsUntil([&] { return answered != -1; }));
    secondStart.join();
    EXPECT_EQ(answered, 1);
    // Checked without waiting, so the window must be restored by the time the answer is in. Only
    // the focus, which the window system grants later, gets time to arrive.
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(ProcessEventsUntil([&] { return window.isActiveWindow(); }));
    EXPECT_FALSE(other.isActiveWindow());
}

}  // namespace
