// The real programs together: build/ostavel with its demo camera (a scene that changes now
// and then), build/ostavel-relay and the test's SMTP server. What counts is what arrives in
// the mailbox and what the camera and the relay do across a mail server outage and a restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "camera_client.h"
#include "e2e/control_on_screen.h"
#include "e2e/e2e_support.h"
#include "jpeg_pictures.h"
#include "relay_process.h"
#include "smtp_sink.h"
#include "support/environment.h"
#include "support/virtual_display.h"
#include "test_relay.h"
#include "ui/templates/dialog_templates.h"
#include "web_client.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMailboxItem = 8;
// The demo scene changes ten seconds after the start; start-up and login come first.
constexpr int kAlarmMailMs = 60000;

SmtpSink::Options SinkOnPort(int port) {
    SmtpSink::Options options;
    options.port = port;
    return options;
}

void ExpectAlarmMail(const ReceivedMail& mail, const std::string& mailbox) {
    EXPECT_EQ(mail.envelopeTo, std::vector<std::string>{mailbox});
    EXPECT_EQ(mail.subject, "报警信息");
    EXPECT_NE(mail.text.find("现场检测到变化，请马上查看！"), std::string::npos);
    ASSERT_EQ(mail.attachments.size(), 2u);
    EXPECT_EQ(mail.attachments[0].filename, "before.jpg");
    EXPECT_EQ(mail.attachments[1].filename, "after.jpg");
    for (const auto& attachment : mail.attachments) {
        SCOPED_TRACE(attachment.filename);
        EXPECT_EQ(attachment.contentType, "image/jpeg");
        const auto picture = DecodeJpegBytes(attachment.bytes);
        ASSERT_TRUE(picture.has_value()) << "not a JPEG";
        EXPECT_EQ(picture->width, 176);
        EXPECT_EQ(picture->height, 144);
    }
}

class RelayEndToEnd : public testing::Test {
  protected:
    void SetUp() override { program = e2e::CopyProgram(cameraDir.Path()); }

    std::unique_ptr<e2e::ProgramRun> StartCamera(int relayPort, const std::string& mailbox,
                                                 std::map<std::string, std::string> env = {}) {
        if (!mailbox.empty()) {
            e2e::WriteConfigFile(cameraDir.Path() / "kelvaroconfigfile.ini",
                                 {{kMailboxItem, mailbox}});
        }
        env.emplace("OSTAVEL_CAMERA", "demo");
        env.emplace("OSTAVEL_LOG", "debug");  // the link's diagnostic lines too
        env["OSTAVEL_RELAY_HOST"] = "127.0.0.1";
        env["OSTAVEL_RELAY_PORT"] = std::to_string(relayPort);
        auto camera = std::make_unique<e2e::ProgramRun>(program, cameraDir.Path(), env);
        EXPECT_TRUE(camera->Started());
        return camera;
    }

    std::vector<std::string> MailOptions(int smtpPort) const {
        return {"--smtp-url", "smtp://127.0.0.1:" + std::to_string(smtpPort), "--mail-from",
                "relay@example.net"};
    }

    // The CID the relay in this process gave the camera, once it is online; 0 if none came.
    static int32_t WaitForCamera(TestRelay& relay) {
        int32_t cid = 0;
        WaitUntil(
            [&] {
                const std::vector<int32_t> cids = NewCidsIn(relay.Log().All());
                cid = cids.empty() ? 0 : cids.front();
                return cid != 0 && relay.Server().Viewers().IsOnline(cid);
            },
            20000);
        return cid;
    }

    ScratchDir dir;
    ScratchDir cameraDir;
    fs::path program;
};

TEST_F(RelayEndToEnd, AnAlarmOfTheCameraArrivesAsOneMailWithTwoPictures) {
    SmtpSink sink(dir.Path(), {});
    ASSERT_TRUE(sink.Listening());
    RelayProcess relay(dir.Path() / "data", 0, MailOptions(sink.Port()), dir.Path() / "relay");
    ASSERT_TRUE(relay.Listening()) << relay.Log();
    auto camera = StartCamera(relay.Port(), "owner@example.org");

    ASSERT_TRUE(sink.WaitForMails(1, kAlarmMailMs)) << relay.Log() << camera->Stderr();
    const std::string cid = std::to_string(relay.WaitForNewCid(0));
    const auto mails = sink.Mails();
    ASSERT_EQ(mails.size(), 1u);
    ExpectAlarmMail(mails[0], "owner@example.org");
    EXPECT_EQ(mails[0].envelopeFrom, "relay@example.net");
    EXPECT_NE(mails[0].text.find("CID：" + cid), std::string::npos) << mails[0].text;
    // The pictures are kept by the relay as well.
    const fs::path alarms = dir.Path() / "data" / "alarms" / cid;
    size_t kept = 0;
    for (const auto& entry : fs::recursive_directory_iterator(alarms)) {
        kept += entry.path().extension() == ".jpg" ? 1 : 0;
    }
    EXPECT_GE(kept, 2u);

    EXPECT_TRUE(camera->TerminateCleanly());
    EXPECT_TRUE(relay.WaitForLog("CID " + cid + " (127.0.0.1:", 5000));
    EXPECT_TRUE(relay.WaitForLog("closed: logged out", 5000)) << relay.Log();
    EXPECT_TRUE(relay.Stop());
    // The scene changed again within the minute: that alarm waits for its slot, no second mail.
    EXPECT_EQ(sink.Mails().size(), 1u);
}

// Two cameras logging in one after the other get numbers that tell nothing of each other: nine
// digits drawn at random, not the first one's plus one. Each keeps its own in its file.
TEST_F(RelayEndToEnd, TwoNewCamerasGetNineDigitNumbersThatDoNotFollowEachOther) {
    RelayProcess relay(dir.Path() / "data", 0, {}, dir.Path() / "relay");
    ASSERT_TRUE(relay.Listening()) << relay.Log();
    auto first = StartCamera(relay.Port(), "");
    const int32_t firstCid = relay.WaitForNewCid(20000);
    ASSERT_GT(firstCid, 0) << relay.Log() << first->Stderr();
    ScratchDir secondDir;
    const fs::path secondProgram = e2e::CopyProgram(secondDir.Path());
    e2e::ProgramRun second(secondProgram, secondDir.Path(),
                           {{"OSTAVEL_CAMERA", "demo"},
                            {"OSTAVEL_RELAY_HOST", "127.0.0.1"},
                            {"OSTAVEL_RELAY_PORT", std::to_string(relay.Port())}});
    ASSERT_TRUE(second.Started());
    const int32_t secondCid = relay.WaitForNewCid(20000, 1);
    ASSERT_GT(secondCid, 0) << relay.Log() << second.Stderr();

    EXPECT_GE(firstCid, 100000000);
    EXPECT_GE(secondCid, 100000000);
    EXPECT_LE(std::max(firstCid, secondCid), 999999999);
    EXPECT_NE(secondCid, firstCid + 1);
    EXPECT_NE(secondCid, firstCid);
    // Each program keeps the number it was given (it reads the reply a second after its Login).
    for (const auto& camera :
         {std::pair{cameraDir.Path(), firstCid}, std::pair{secondDir.Path(), secondCid}}) {
        EXPECT_TRUE(WaitUntil(
            [&] {
                const auto config = e2e::ReadConfigFile(camera.first / "kelvaroconfigfile.ini");
                return config && config->back() == std::to_string(camera.second);
            },
            10000))
            << camera.second;
    }
    EXPECT_TRUE(first->TerminateCleanly());
    EXPECT_TRUE(second.TerminateCleanly());
}

TEST_F(RelayEndToEnd, AMailServerThatIsDownGetsTheMailOnceItIsUp) {
    const int smtpPort = FreeLoopbackPort();
    std::vector<std::string> options = MailOptions(smtpPort);
    options.insert(options.end(), {"--mail-retry-first-ms", "300", "--mail-retry-max-ms", "1000"});
    RelayProcess relay(dir.Path() / "data", 0, options, dir.Path() / "relay");
    ASSERT_TRUE(relay.Listening()) << relay.Log();
    auto camera = StartCamera(relay.Port(), "owner@example.org");
    // Two attempts fail while nothing listens.
    ASSERT_TRUE(WaitUntil([&] { return relay.CountInLog("failed (") >= 2; }, kAlarmMailMs))
        << relay.Log();

    SmtpSink sink(dir.Path(), SinkOnPort(smtpPort));
    ASSERT_TRUE(sink.Listening());
    ASSERT_TRUE(sink.WaitForMails(1, 20000)) << relay.Log();
    ExpectAlarmMail(sink.Mails()[0], "owner@example.org");
    EXPECT_TRUE(relay.WaitForLog("alarm mail 1 sent to owner@example.org", 5000));
    EXPECT_TRUE(camera->TerminateCleanly());
}

TEST_F(RelayEndToEnd, AfterARelayRestartTheCameraKeepsItsCidAndNoQueuedMailIsLost) {
    const int smtpPort = FreeLoopbackPort();
    std::vector<std::string> options = MailOptions(smtpPort);
    options.insert(options.end(), {"--mail-retry-first-ms", "200", "--mail-retry-max-ms", "500"});
    auto relay =
        std::make_unique<RelayProcess>(dir.Path() / "data", 0, options, dir.Path() / "relay-1");
    ASSERT_TRUE(relay->Listening()) << relay->Log();
    const int port = relay->Port();
    auto camera = StartCamera(port, "owner@example.org");
    const int32_t cid = relay->WaitForNewCid(20000);
    ASSERT_GT(cid, 0) << relay->Log();
    ASSERT_TRUE(relay->WaitForLog("mail 1 to owner@example.org failed", kAlarmMailMs))
        << relay->Log();
    ASSERT_TRUE(relay->Stop());
    EXPECT_NE(relay->Log().find("mail(s) wait in the queue"), std::string::npos);
    EXPECT_EQ(relay->Log().find("stopped; 0 mail(s)"), std::string::npos);

    // The same port and data folder: the camera comes back by itself, with its number.
    relay =
        std::make_unique<RelayProcess>(dir.Path() / "data", port, options, dir.Path() / "relay-2");
    ASSERT_TRUE(relay->Listening()) << relay->Log();
    EXPECT_TRUE(relay->WaitForLog("CID " + std::to_string(cid) + " (known) logged in", 30000))
        << relay->Log();
    SmtpSink sink(dir.Path(), SinkOnPort(smtpPort));
    ASSERT_TRUE(sink.Listening());
    ASSERT_TRUE(sink.WaitForMails(1, 20000)) << relay->Log();
    ExpectAlarmMail(sink.Mails()[0], "owner@example.org");
    EXPECT_TRUE(relay->WaitForLog("alarm mail 1 sent", 5000)) << relay->Log();
    EXPECT_TRUE(camera->TerminateCleanly());
    const auto config = e2e::ReadConfigFile(cameraDir.Path() / "kelvaroconfigfile.ini");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->back(), std::to_string(cid));
}

// The relay in this process, so that a viewer of its hub can look at what the camera sends.
TEST_F(RelayEndToEnd, ViewersGetDecodablePicturesAndTheShutdownOrderReachesTheCamera) {
    TestRelay relay([](RelayOptions& options) { options.hub.playerKeepAliveMs = 2000; });
    ASSERT_TRUE(relay.Opened());
    auto camera = StartCamera(relay.Port(), "");
    HubViewerSide& hub = relay.Server().Viewers();
    const int32_t cid = WaitForCamera(relay);
    ASSERT_GT(cid, 0) << camera->Stderr();
    auto first = std::make_shared<RecordingViewer>();
    ViewerSubscription watching(hub, hub.Subscribe(cid, first, "first"));
    ASSERT_TRUE(first->WaitForPictures(2, 20000)) << relay.Log().All();
    // A new encoder per StartStream: the first picture is a keyframe.
    EXPECT_TRUE(first->Pictures()[0].keyframe);

    // A viewer that comes later is handed the pictures from the last keyframe on at once.
    auto late = std::make_shared<RecordingViewer>();
    ViewerSubscription lateWatching(hub, hub.Subscribe(cid, late, "late"));
    ASSERT_FALSE(late->Pictures().empty());
    EXPECT_TRUE(late->Pictures()[0].keyframe);
    std::vector<std::vector<uint8_t>> units;
    for (const Picture& picture : late->Pictures()) {
        units.push_back(*picture.accessUnit);
    }
    const auto decoded = e2e::DecodeH264(units);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_FALSE(decoded->empty());
    EXPECT_EQ((*decoded)[0].width, 176);
    EXPECT_EQ((*decoded)[0].height, 144);
    EXPECT_GT(camera->CountInStdout("recv PLAYERKEEPLIVE msg, reset counter"), 0u);

    EXPECT_EQ(relay.Server().RemoteShutdown(cid, "the test"), ShutdownOrderResult::Sent);
    EXPECT_TRUE(WaitUntil([&] { return camera->CountInStdout("shutdown requested") > 0; }, 10000))
        << camera->Stdout();
    // Before the power-off the program cleans up, which logs it out of the relay.
    EXPECT_TRUE(relay.Log().WaitFor("CID " + std::to_string(cid) + " (127.0.0.1:", 10000));
    EXPECT_TRUE(relay.Log().WaitFor("closed: logged out", 10000)) << relay.Log().All();
    EXPECT_TRUE(relay.Log().Contains("CID " + std::to_string(cid) +
                                     ": RemoteShutdown sent, asked by the test"));
}

// The camera's own frames, bottom-up BGR as a capture driver hands them over, reach a browser
// as JPEGs that stand upright with the scene's colours: the relay decodes what the camera's
// encoder made and turns nothing around itself.
TEST_F(RelayEndToEnd, TheLivePictureOnTheWebSocketStandsUprightInTheCamerasColours) {
    // Top half bright, bottom half dark; a red block at the top left.
    const fs::path frames = cameraDir.Path() / "scene.bgr";
    e2e::WriteFile(frames, e2e::BottomUpBgrFrame([](int x, int y) {
                       if (y < 72) {
                           return x < 60 ? e2e::Rgb{220, 30, 30} : e2e::Rgb{230, 230, 230};
                       }
                       return e2e::Rgb{20, 20, 20};
                   }));
    TestRelay relay;
    ASSERT_TRUE(relay.Opened());
    auto camera = StartCamera(relay.Port(), "", {{"OSTAVEL_CAMERA", "file:" + frames.string()}});
    const int32_t cid = WaitForCamera(relay);
    ASSERT_GT(cid, 0) << camera->Stderr();
    ASSERT_TRUE(relay.Server().Passwords().WaitIdle(5000));
    // No viewing password set: the number alone opens it.
    WebClient browser(relay.HttpPort());
    ASSERT_EQ(browser.LogIn(std::to_string(cid), "").status, 200);
    LiveClient live(relay.HttpPort(), browser.sessionCookie, browser.Origin());
    ASSERT_TRUE(live.Connected());
    const auto picture = live.NextPicture(20000);
    ASSERT_TRUE(picture) << relay.Log().All();
    ASSERT_EQ(picture->kind, 1);
    const JpegProbe jpeg = ProbeJpeg(picture->payload);
    if (const char* keep = std::getenv("OSTAVEL_KEEP_PICTURE")) {
        e2e::WriteFile(keep, picture->payload);
    }
    ASSERT_TRUE(jpeg.decoded);
    ASSERT_EQ(jpeg.width, 176);
    ASSERT_EQ(jpeg.height, 144);
    // The camera's encoder is lossy (and halves the colour resolution): compare, not match.
    const double top = jpeg.Mean(1, 80, 10, 170, 60);
    const double bottom = jpeg.Mean(1, 10, 90, 170, 140);
    EXPECT_GT(top, bottom + 100) << "upright: the bright half on top";
    const double red = jpeg.Mean(0, 10, 15, 45, 55);
    EXPECT_GT(red, jpeg.Mean(1, 10, 15, 45, 55) + 40) << "red, not swapped with blue";
    EXPECT_GT(red, jpeg.Mean(2, 10, 15, 45, 55) + 40);
    EXPECT_TRUE(camera->TerminateCleanly());
}

// The settings dialog's test button, pressed with the mouse on a real X server.
TEST_F(RelayEndToEnd, TheSettingsDialogsTestSendArrivesAsATestMail) {
    SmtpSink sink(dir.Path(), {});
    ASSERT_TRUE(sink.Listening());
    RelayProcess relay(dir.Path() / "data", 0, MailOptions(sink.Port()), dir.Path() / "relay");
    ASSERT_TRUE(relay.Listening()) << relay.Log();
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    ScopedEnvironment environment;
    environment.Set("DISPLAY", display.Name());
    // No mailbox configured: the scene's alarms send nothing, only the test does.
    auto camera =
        StartCamera(relay.Port(), "", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display.Name()}});
    const int32_t cid = relay.WaitForNewCid(20000);
    ASSERT_GT(cid, 0) << relay.Log();

    const auto mainWindow = FindWindow("Ostavel移动看家电脑端");
    ASSERT_TRUE(mainWindow.has_value()) << camera->Stderr();
    ASSERT_TRUE(Click(ControlMiddle(*mainWindow, MainDialogTemplate(), 1037)));
    const auto settings = FindWindow("设置");
    ASSERT_TRUE(settings.has_value());
    const DialogTemplate& settingsTemplate = SettingsDialogTemplate();
    ASSERT_TRUE(Click(ControlMiddle(*settings, settingsTemplate, 1027)));
    ASSERT_TRUE(PressKeys("ctrl+a BackSpace"));
    ASSERT_TRUE(Type("tester@example.org"));
    // The camera reads its login reply a second after the relay sent it, and the button
    // sends only once it is logged in: until then the dialog says the send failed, and its
    // message box is closed with Return for another try.
    bool arrived = false;
    for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
        ASSERT_TRUE(Click(ControlMiddle(*settings, settingsTemplate, 1009)));
        arrived = sink.WaitForMails(1, 4000);
        PressKeys("Return");
    }
    ASSERT_TRUE(arrived) << relay.Log() << camera->Stdout() << camera->Stderr();
    const ReceivedMail mail = sink.Mails()[0];
    EXPECT_EQ(mail.envelopeTo, std::vector<std::string>{"tester@example.org"});
    EXPECT_EQ(mail.subject, "报警邮件测试");
    EXPECT_NE(mail.text.find("CID " + std::to_string(cid)), std::string::npos) << mail.text;
    EXPECT_TRUE(mail.attachments.empty());
    EXPECT_TRUE(relay.WaitForLog("test mail 1 sent to tester@example.org", 5000));
}

// A viewing password saved with the mouse is on at once: the camera logs out and in again with
// it, the relay ends the phone sessions of the old one, and the phone page takes the new
// password and refuses the empty one, all without a restart. The restart message may still
// be open meanwhile.
TEST_F(RelayEndToEnd, APasswordSavedWithTheMouseWorksOnThePhonePageWithoutARestart) {
    RelayProcess relay(dir.Path() / "data", 0, {"--log-level", "debug"}, dir.Path() / "relay");
    ASSERT_TRUE(relay.Listening()) << relay.Log();
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    ScopedEnvironment environment;
    environment.Set("DISPLAY", display.Name());
    auto camera =
        StartCamera(relay.Port(), "", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display.Name()}});
    ASSERT_TRUE(relay.WaitForLog("(new) logged in", 20000)) << relay.Log();
    std::smatch found;
    const std::string log = relay.Log();
    ASSERT_TRUE(std::regex_search(log, found, std::regex("CID (\\d+) \\(new\\) logged in")));
    const std::string cid = found[1];
    // The camera has read its login reply (the window shows the number) before it is changed.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto items = e2e::ReadConfigFile(cameraDir.Path() / "kelvaroconfigfile.ini");
            return items && items->back() == cid;
        },
        10000));
    // A phone that came in while the camera had no password.
    WebClient before(relay.HttpPort(), "127.0.0.2");
    const int openStatus = before.LogIn(cid, "").status;
    const size_t hashes = relay.CountInLog("a new viewing password was stored");

    const auto mainWindow = FindWindow("Ostavel移动看家电脑端");
    ASSERT_TRUE(mainWindow.has_value()) << camera->Stderr();
    ASSERT_TRUE(
        Click(ControlMiddle(*mainWindow, MainDialogTemplate(), MainWindowControl::SettingsButton)));
    const auto settings = FindWindow("设置");
    ASSERT_TRUE(settings.has_value());
    const DialogTemplate& settingsTemplate = SettingsDialogTemplate();
    ASSERT_TRUE(Click(ControlMiddle(*settings, settingsTemplate, SettingsControl::PasswordRadio)));
    ASSERT_TRUE(Click(ControlMiddle(*settings, settingsTemplate, SettingsControl::PasswordEdit)));
    ASSERT_TRUE(Type("k7secret"));
    ASSERT_TRUE(Click(ControlMiddle(*settings, settingsTemplate, SettingsControl::ConfirmEdit)));
    ASSERT_TRUE(Type("k7secret"));
    ASSERT_TRUE(Click(ControlMiddle(*settings, settingsTemplate, SettingsControl::Save)));

    // Logged out and in again on the same relay, with the number it had.
    ASSERT_TRUE(relay.WaitForLog("CID " + cid + " (127.0.0.1:", 10000)) << relay.Log();
    ASSERT_TRUE(relay.WaitForLog("closed: logged out", 10000)) << relay.Log();
    ASSERT_TRUE(relay.WaitForLog("CID " + cid + " (known) logged in", 10000)) << relay.Log();
    ASSERT_TRUE(WaitUntil(
        [&] { return relay.CountInLog("a new viewing password was stored") > hashes; }, 10000))
        << relay.Log();
    EXPECT_NE(camera->Stderr().find("again with the new viewing password"), std::string::npos)
        << camera->Stderr();

    // The phone page, as the page itself logs in: the new password opens it, none does not.
    WebClient phone(relay.HttpPort(), "127.0.0.3");
    EXPECT_NE(phone.LogIn(cid, "").status, 200);
    EXPECT_EQ(phone.LogIn(cid, "k7secret").status, 200);
    EXPECT_EQ(phone.Get("/api/session").status, 200);
    if (openStatus == 200) {
        // The session of the open camera ended with its password.
        EXPECT_NE(before.Get("/api/session").status, 200);
    }
    PressKeys("Return");  // the restart message
    ASSERT_TRUE(camera->TerminateCleanly()) << camera->Stderr();
    const auto items = e2e::ReadConfigFile(cameraDir.Path() / "kelvaroconfigfile.ini");
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ((*items)[16], "k7secret");
}

}  // namespace
