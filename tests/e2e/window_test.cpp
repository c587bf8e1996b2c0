// The main window in this process, against the fake relay server and a file camera: the
// texts that only its widgets show. Each test works in its own temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <cstdlib>

#include "config/app_config.h"
#include "e2e_support.h"
#include "support/environment.h"
#include "support/fake_relay_server.h"
#include "support/pump_events.h"
#include "support/tls_terminator.h"
#include "ui/app/main_window.h"
#include "ui/desktop/message_box.h"
#include "ui/templates/dialog_static.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

// The fixture runs a real MainWindow on the test's own thread, so what the window shows can only
// change while Qt events are processed. A test therefore starts its relay first, since Open()
// needs the port, then calls Open(), and then waits with ProcessEventsUntil() for the expected
// widget texts.
class WindowTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.Path().empty());
        previousDir = fs::current_path();
        // The old folder is stored before the switch. The tests look for the saved configuration
        // in the temporary folder, so this has to happen before a window is made.
        fs::current_path(dir.Path());
        // Message texts end up in a vector in the order shown, so a test can check both their
        // number and their wording.
        SetMessagePresenter([this](QWidget*, const QString& text) { messages.push_back(text); });
        // All pixels have the same value, so the picture looks the same whichever way its rows are
        // ordered.
        WriteFile(dir / "camera.bgr", BottomUpBgrFrame([](int, int) { return Rgb{90, 90, 90}; }));
    }

    void TearDown() override {
        // The window goes first, while the presenter and the current folder it was made with are
        // still in place.
        window.reset();
        // The presenter holds a pointer to this fixture and would outlive it, so it is taken out
        // here.
        SetMessagePresenter({});
        fs::current_path(previousDir);
    }

    // The environment is read when the window is made and when capture starts.
    void Open(const std::string& camera, int relayPort) {
        // Further variables, such as the fingerprint in the TLS test, must be set before Open() is
        // called, because ReadRunOptions() runs inside it.
        environment.Set("OSTAVEL_CAMERA", camera);
        environment.Set("OSTAVEL_RELAY_HOST", "127.0.0.1");
        environment.Set("OSTAVEL_RELAY_PORT", std::to_string(relayPort));
        window = std::make_unique<MainWindow>(ReadRunOptions());
        ASSERT_TRUE(window->Initialize());
        window->show();
    }

    std::string FileCamera() const { return "file:" + (dir / "camera.bgr").string(); }

    QString Text(int id) const { return window->Controls().Static(id)->Text(); }
    // Qt reports a control as visible only when its parents are shown too, so a right text in a
    // hidden control does not count.
    bool Shows(int id, const QString& text) const {
        return window->Controls().Control(id)->isVisible() && Text(id) == text;
    }
    // Streamed into a failed assertion, this gives the texts as they stood when the wait gave up.
    std::string Failure() const {
        return "relay line: " + Text(MainWindowControl::RelayLine).toStdString() +
               "\nstatus line: " + Text(MainWindowControl::StatusLine).toStdString();
    }

    std::optional<std::vector<std::string>> SavedConfig() const {
        return ReadConfigFile(dir / "kelvaroconfigfile.ini");
    }

    TempFolder dir;
    fs::path previousDir;
    std::vector<QString> messages;
    ScopedEnvironment environment;
    // As the last member it is also destroyed first, before the environment and the folder.
    std::unique_ptr<MainWindow> window;
};

// The new folder holds no configuration, so the login goes out without a number. The 52 from the
// reply is then followed to both lines, the saved file and the Logout.
TEST_F(WindowTest, EmptyCidLoginShowsTheAssignedNumberAndSavesIt) {
    FakeRelayServer relay;
    relay.SetLoginReply(kProtocolVersion, 52);
    Open(FileCamera(), relay.Port());
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
            return Shows(MainWindowControl::RelayLine, QStringLiteral("登陆成功，摄像头ID:52")) &&
                   Shows(MainWindowControl::StatusLine,
                         QStringLiteral("采集中, 请使用CID为52观看"));
        },
        10000))
        << Failure();
    EXPECT_TRUE(relay.Records(0).front().message.CidEmpty());
    EXPECT_TRUE(messages.empty());

    // The file is read only after done(), which closes the window but leaves the object alive
    // until TearDown().
    window->done(0);
    const auto config = SavedConfig();
    ASSERT_TRUE(config);
    // Entry 17, counted from 0, holds the assigned number as text.
    EXPECT_EQ((*config)[17], "52");
    // The Logout is on its way when done() returns.
    ASSERT_TRUE(relay.WaitUntil([](const std::vector<CameraRecord>& records) {
        return records.back().message.Is(RelayMessageType::Logout);
    }));
    EXPECT_EQ(relay.Records().back().message.Cid(), "52");
}

// Capture goes on without a relay: the status line still reports it, and the failure appears in
// the two lines but not as a message.
TEST_F(WindowTest, RefusedConnectionShowsTheFailureAndNoServerStatus) {
    FakeRelayServer relay(false);
    Open(FileCamera(), relay.Port());
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
            return Shows(MainWindowControl::RelayLine,
                         QStringLiteral("登陆服务器失败，请检查网络")) &&
                   Shows(MainWindowControl::StatusLine,
                         QStringLiteral("采集中, 目前没有连接服务器，无法远程观看"));
        },
        10000))
        << Failure();
    EXPECT_TRUE(messages.empty());
}

// With TLS, a relay whose certificate fails its check hears nothing from the camera, and the
// window says why it is not logged in.
TEST_F(WindowTest, ARelayCertificateThatDoesNotMatchIsShownAndGetsNoLogin) {
    auto certificate = MakeSelfSignedCertificate(dir.Path(), "relay", "IP:127.0.0.1");
    ASSERT_TRUE(certificate.has_value());
    FakeRelayServer relay;
    // The window connects to the terminator's port and the terminator passes the traffic on to the
    // relay, so a record at the relay would mean that a login got through.
    TlsTerminator tls(certificate->certificate, certificate->key, relay.Port());
    ASSERT_NE(tls.Port(), 0);
    // The certificate names the address that Open() uses, so it is this fingerprint that does not
    // match.
    environment.Set("OSTAVEL_RELAY_FINGERPRINT", std::string(64, 'a'));
    Open(FileCamera(), tls.Port());
    const QString refused = QStringLiteral("服务器证书不符，未登陆，请检查服务器设置");
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
            return Shows(MainWindowControl::RelayLine, refused) &&
                   Shows(MainWindowControl::StatusLine, refused);
        },
        10000))
        << Failure();
    // Here the wait is expected to run out: the 200 ms give a login already on its way time to
    // arrive.
    EXPECT_FALSE(relay.WaitForRecords(1, 200)) << "the relay got a login";
}

TEST_F(WindowTest, RefusedVersionIsShownOnTheRelayLineAndInAMessage) {
    FakeRelayServer relay;
    // The reply still carries number 52, but the version decides and the number is not shown.
    relay.SetLoginReply(kProtocolVersion + 1, 52);
    Open(FileCamera(), relay.Port());
    // The relay's phone page is where a newer version is to be found.
    const QString refused = QStringLiteral("版本不支持，请到http://127.0.0.1:8080/下载更新版本！");
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return Shows(MainWindowControl::RelayLine, refused); }, 10000))
        << Failure();
    // The count is asserted first because front() needs a message to be there.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(), refused);
}

TEST_F(WindowTest, ViewerComingAndGoingIsShownOnTheStatusLine) {
    FakeRelayServer relay;
    Open(FileCamera(), relay.Port());
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
            return Shows(MainWindowControl::RelayLine, QStringLiteral("登陆成功，摄像头ID:1000"));
        },
        10000))
        << Failure();
    // A viewer is announced only after the login is shown, when there is a link to send on.
    RelayMessage start = MakeMessage(RelayMessageType::StartStream);
    start.socketID = 5;
    ASSERT_TRUE(relay.SendRecord(start));
    EXPECT_TRUE(ProcessEventsUntil(
        [&] { return Shows(MainWindowControl::StatusLine, QStringLiteral("有客户端开始观看")); },
        5000))
        << Failure();
    ASSERT_TRUE(relay.SendRecord(MakeMessage(RelayMessageType::StopStream)));
    EXPECT_TRUE(ProcessEventsUntil(
        [&] { return Shows(MainWindowControl::StatusLine, QStringLiteral("有客户端退出观看")); },
        5000))
        << Failure();
    // The relay line keeps the login.
    EXPECT_EQ(Text(MainWindowControl::RelayLine), QStringLiteral("登陆成功，摄像头ID:1000"));
}

// A saved viewing password is on (or off) only once a login carried it to the relay: until
// then the status panel says neither, and the link logs in again with it at once.
TEST_F(WindowTest, ASavedPasswordShowsAsOnOnlyOnceALoginCarriedIt) {
    FakeRelayServer relay;
    // The relay ends the connection on a Logout, so each password change leads to a new connection
    // with its own records.
    relay.CloseOnLogout();
    Open(FileCamera(), relay.Port());
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
            return Shows(MainWindowControl::RelayLine, QStringLiteral("登陆成功，摄像头ID:1000"));
        },
        10000))
        << Failure();
    EXPECT_EQ(Text(MainWindowControl::PasswordState), QStringLiteral("观看密码:未启用"));
    const QString pending = QStringLiteral("观看密码:连接服务器后生效");
    struct Step {
        std::string password;
        QString shown;
    };
    // Connections are indexed from 0, so the newest is connections - 1. In the first step the
    // count goes from 1 to 2: Records(1) starts with the login carrying "pw1", and Records(0) ends
    // with the Logout.
    int connections = 1;
    // The steps set, change and clear the password. The first two end in the same text, so the
    // pending text and the login record are what tell them apart.
    for (const Step& step : {Step{"pw1", QStringLiteral("观看密码:已启用")},
                             Step{"pw2", QStringLiteral("观看密码:已启用")},
                             Step{"", QStringLiteral("观看密码:未启用")}}) {
        SCOPED_TRACE(step.password);
        // The password is written first, since ApplyViewPassword() takes no argument and works
        // from the saved value.
        WriteConfigValue(&AppConfig::viewPassword, step.password);
        window->ApplyViewPassword();
        // The new login waits a second for its answer: nothing can have carried it yet.
        EXPECT_EQ(Text(MainWindowControl::PasswordState), pending);
        ++connections;
        ASSERT_TRUE(relay.WaitForConnections(connections));
        ASSERT_TRUE(ProcessEventsUntil(
            [&] { return Text(MainWindowControl::PasswordState) == step.shown; }, 10000))
            << Text(MainWindowControl::PasswordState).toStdString();
        ASSERT_TRUE(relay.WaitForRecords(1, 5000, connections - 1));
        EXPECT_EQ(relay.Records(connections - 1).front().message.Password(), step.password);
        EXPECT_TRUE(relay.Records(connections - 2).back().message.Is(RelayMessageType::Logout));
    }
    EXPECT_EQ(Text(MainWindowControl::RelayLine), QStringLiteral("登陆成功，摄像头ID:1000"));
}

TEST_F(WindowTest, ASecondStartCaptureKeepsTheRunningLink) {
    FakeRelayServer relay;
    Open(FileCamera(), relay.Port());
    const QString loggedIn = QStringLiteral("登陆成功，摄像头ID:1000");
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return Shows(MainWindowControl::RelayLine, loggedIn); }, 10000))
        << Failure();
    // Kept only to compare with the pointer after the second StartCapture().
    RelaySession* const session = window->Session();
    ASSERT_NE(session, nullptr);

    // The capture thread is using the link: it must be neither replaced nor restarted.
    window->StartCapture();
    EXPECT_EQ(window->Session(), session);
    EXPECT_EQ(Text(MainWindowControl::RelayLine), loggedIn);
    EXPECT_EQ(relay.ConnectionCount(), 1);
}

TEST_F(WindowTest, EscapeClosesTheWindowAndSavesTheConfiguration) {
    FakeRelayServer relay;
    relay.SetLoginReply(kProtocolVersion, 31);
    Open(FileCamera(), relay.Port());
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
            return Shows(MainWindowControl::RelayLine, QStringLiteral("登陆成功，摄像头ID:31"));
        },
        10000))
        << Failure();
    // The key click is handled before this call returns, so the closed state and the file can be
    // checked without waiting.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(window->Closed());
    const auto config = SavedConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)[17], "31");
    EXPECT_TRUE(relay.WaitForPeerClosed());
}

TEST_F(WindowTest, WithoutCameraOneMessageAndNoRelayLink) {
    FakeRelayServer relay;
    Open("none", relay.Port());
    // No events are processed after Open(), so the message must already have been given by the
    // time it returns.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(),
              QStringLiteral("无法打开视频采集设备。请插好USB摄像头并重启程序！"));
    // Success means that the condition never comes true, so a passing run spends the full two
    // seconds here.
    EXPECT_FALSE(ProcessEventsUntil([&] { return relay.ConnectionCount() > 0; }, 2000));
    EXPECT_EQ(Text(MainWindowControl::RelayLine), QStringLiteral("静态"));
    EXPECT_FALSE(window->Controls().Control(MainWindowControl::StatusLine)->isVisible());
    window->done(0);
    // The configuration is saved on closing even though there was neither a camera nor a login.
    EXPECT_TRUE(SavedConfig());
}

}  // namespace
