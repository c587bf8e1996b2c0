// build/ostavel-relay as nodes of one cluster on a real nats-server: cameras spoken by hand, the
// web viewer's HTTP and live socket, a real SMTP server. What a node does when another one is
// killed in the middle of a mail, when mails of one camera come from two nodes, and when NATS
// itself goes away and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "camera_client.h"
#include "camera_pictures.h"
#include "hd_camera_client.h"
#include "jpeg_pictures.h"
#include "nats_server.h"
#include "protocol/alarm_upload_bytes.h"
#include "relay_process.h"
#include "smtp_sink.h"
#include "test_relay.h"
#include "web_client.h"

namespace {

// Both pictures come from one number, so a test can work out the expected bytes again: level 10
// uploads MakeJpeg(10) and MakeJpeg(110). A failed ASSERT here ends only this helper; the test
// that called it runs on.
void UploadAlarm(CameraClient& camera, int level, const std::string& mailbox) {
    AlarmUpload upload;
    upload.mailbox = mailbox;
    upload.hasPictures = true;
    upload.firstPicture = MakeJpeg(level);
    upload.secondPicture = MakeJpeg(level + 100);
    ASSERT_TRUE(camera.Send(PackAlarmUpload(upload)));
}

// The same picture as UploadAlarm sends, as a string, because web replies hold their bodies as
// strings. The comparison needs MakeJpeg to give the same bytes each time for one level.
std::string JpegText(int level) {
    const std::vector<uint8_t> bytes = MakeJpeg(level);
    return std::string(bytes.begin(), bytes.end());
}

// Collects the number after each "id": in the order of the text, and gives an empty list when
// there is none. The opening quote in the pattern keeps a field such as "cid":1000 from matching.
// A space after the colon would not match either.
std::vector<int64_t> AlarmIds(const std::string& json) {
    std::vector<int64_t> ids;
    const std::regex idPattern("\"id\":(\\d+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), idPattern);
         it != std::sregex_iterator(); ++it) {
        ids.push_back(std::stoll((*it)[1]));
    }
    return ids;
}

// A camera spoken by hand that streams while it is asked to: every StartStream starts a new
// encoder, then a picture every 100 ms.
class StreamingCamera {
  public:
    // The login is finished before the reader thread starts, so that thread cannot take the
    // login's reply. A failed login leaves cid at 0 and the threads start all the same, so a test
    // has to check cid first.
    StreamingCamera(int port, const std::string& password) : client_(port) {
        cid = client_.LogIn("1000", password).value_or(0);
        reader_ = std::thread([this] { Read(); });
        sender_ = std::thread([this] { Send(); });
    }
    // Both threads use client_, so they are joined before it is closed. The reader notices stop_
    // after a read of at most about 200 ms, the sender after its 100 ms sleep.
    ~StreamingCamera() {
        stop_ = true;
        reader_.join();
        sender_.join();
        client_.Close();
    }
    CameraClient& Client() { return client_; }
    int32_t cid = 0;

  private:
    void Read() {
        while (!stop_) {
            const std::optional<RelayMessage> record = client_.ReadRecord(200);
            if (record && record->Is(RelayMessageType::StartStream)) {
                socketID_ = record->socketID;
                restart_ = true;
            }
        }
    }
    void Send() {
        std::unique_ptr<CameraPictures> pictures;
        uint8_t level = 0;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int32_t stream = socketID_.load();
            // No stream has been asked for yet, so there is no socketID to send pictures under.
            if (stream == 0) {
                continue;
            }
            if (restart_.exchange(false)) {
                pictures = std::make_unique<CameraPictures>();
            }
            std::lock_guard guard(sending_);
            // The level stays within 40 to 139: a counter of 0 gives 40, 99 gives 139 and 100
            // gives 40 again. Neighbouring pictures therefore differ.
            client_.SendPicture(stream, pictures->Next(static_cast<uint8_t>(40 + level++ % 100)));
        }
    }
    CameraClient client_;
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> socketID_{0};
    std::atomic<bool> restart_{false};
    std::mutex sending_;
    std::thread reader_;
    std::thread sender_;
};

class ClusterRelay : public testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no node is started without
    // a NATS server.
    void SetUp() override { ASSERT_TRUE(nats.Ready()) << nats.Log(); }

    // A lease of 2000 ms renewed every 200 ms leaves room for several missed renewals on a loaded
    // machine, yet runs out soon enough for a test. Options in `more` go to the end of the command
    // line.
    std::vector<std::string> NodeOptions(const std::string& name,
                                         std::vector<std::string> more = {}) const {
        std::vector<std::string> options = {"--nats",
                                            nats.Url(),
                                            "--node-name",
                                            name,
                                            "--cluster-lease-renew-ms",
                                            "200",
                                            "--cluster-lease-ms",
                                            "2000",
                                            "--nats-reconnect-wait-ms",
                                            "100",
                                            "--login-failure-delay-ms",
                                            "0"};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }
    // Each name gets its own paths under the scratch directory, so two nodes of one test must have
    // different names. A node that does not listen is still returned: ASSERT cannot be used in a
    // function that returns a value, so the failure is only recorded.
    std::unique_ptr<RelayProcess> StartNode(const std::string& name,
                                            const std::vector<std::string>& more = {}) {
        auto node = std::make_unique<RelayProcess>(dir.Path() / name, 0, NodeOptions(name, more),
                                                   dir.Path() / (name + "-out"));
        EXPECT_TRUE(node->Listening()) << node->Log();
        return node;
    }
    // The port is read from the sink, so the sink has to be listening before the options for a
    // node are built.
    std::vector<std::string> MailOptions(const SmtpSink& sink) const {
        return {"--smtp-url", "smtp://127.0.0.1:" + std::to_string(sink.Port()), "--mail-from",
                "relay@example.net"};
    }

    ScratchDir dir;
    // Declared after dir because it is built from dir's path, and so destroyed before it. Nodes
    // are locals of the test bodies and are gone before either.
    NatsServer nats{dir.Path()};
};

// Shows the hand-over of a mail whose sender died: node a gets stuck in the SMTP exchange, is
// killed there, and node b has to deliver the same mail with the same pictures, once.
TEST_F(ClusterRelay, AMailTakenByANodeThatIsKilledBeforeItsAckIsSentOnceByAnother) {
    SmtpSink::Options holding;
    holding.hold = 1;
    SmtpSink sink(dir.Path(), holding);
    ASSERT_TRUE(sink.Listening());
    std::vector<std::string> mail = MailOptions(sink);
    // The ack wait is short so that the mail comes free about 3 s after it was taken. The SMTP
    // timeout of 60 s is far beyond the 15 s allowed below for the mail to be held, so node a does
    // not give up by itself before it is killed.
    mail.insert(mail.end(), {"--mail-ack-wait-ms", "3000", "--smtp-timeout-ms", "60000"});
    auto a = StartNode("a", mail);
    CameraClient camera(a->Port());
    ASSERT_EQ(camera.LogIn("1000", "pw"), 1000);
    UploadAlarm(camera, 10, "owner@example.org");

    // Node a has taken the mail and is in the middle of sending it when it is killed.
    ASSERT_TRUE(WaitUntil([&] { return sink.Held() == 1; }, 15000)) << a->Log();
    ASSERT_TRUE(a->Process().Kill().has_value());
    // Node b starts only after the kill, so it cannot have taken the mail first, and what it sends
    // is the second attempt.
    auto b = StartNode("b", mail);
    ASSERT_TRUE(sink.WaitForMails(1, 20000)) << b->Log();
    EXPECT_TRUE(b->WaitForLog("CID 1000: mail", 5000));
    // The mail alone would not show how b came by it; this log line shows that b knew it as one
    // taken before and left unsent.
    EXPECT_TRUE(b->WaitForLog("was taken by a node that stopped before it was sent", 5000))
        << b->Log();
    const ReceivedMail received = sink.Mails().front();
    EXPECT_EQ(received.envelopeTo, std::vector<std::string>{"owner@example.org"});
    ASSERT_EQ(received.attachments.size(), 2u);
    EXPECT_EQ(received.attachments[0].bytes, MakeJpeg(10));
    EXPECT_EQ(received.attachments[1].bytes, MakeJpeg(110));
    EXPECT_NE(received.text.find("CID：1000"), std::string::npos) << received.text;
    // Well past another ack wait: still exactly one.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_EQ(sink.Mails().size(), 1u);
    EXPECT_EQ(b->CountInLog("alarm mail"), 1u) << b->Log();
}

// One camera moves from node a to node b inside its rate window. If each node kept a window of its
// own, b would mail the second alarm at once, so both the time and the number of mails are
// checked.
TEST_F(ClusterRelay, TheRateWindowOfACameraHoldsAcrossNodesAndLaterAlarmsJoinTheWaitingMail) {
    SmtpSink sink(dir.Path(), {});
    ASSERT_TRUE(sink.Listening());
    std::vector<std::string> mail = MailOptions(sink);
    mail.insert(mail.end(), {"--mail-rate-window-ms", "4000"});
    auto a = StartNode("a", mail);
    auto b = StartNode("b", mail);
    {
        CameraClient atA(a->Port());
        ASSERT_EQ(atA.LogIn("1000", "pw"), 1000);
        UploadAlarm(atA, 1, "owner@example.org");
        ASSERT_TRUE(sink.WaitForMails(1, 15000)) << a->Log() << b->Log();
        atA.Close();
    }
    const auto firstAt = std::chrono::steady_clock::now();
    // The camera is at node b now: two more alarms within the window make one later mail.
    CameraClient atB(b->Port());
    ASSERT_EQ(atB.LogIn("1000", "pw"), 1000);
    UploadAlarm(atB, 2, "owner@example.org");
    // The first alarm must have been taken in before the next is uploaded. That fixes which one
    // opens the waiting mail, and so whose pictures it carries.
    ASSERT_TRUE(b->WaitForLog("CID 1000: alarm", 5000));
    UploadAlarm(atB, 3, "owner@example.org");
    ASSERT_TRUE(b->WaitForLog("now tells of 2 alarm(s)", 5000)) << b->Log();
    ASSERT_TRUE(sink.WaitForMails(2, 20000)) << a->Log() << b->Log();
    // The window is 4000 ms, but firstAt is read only after the first mail has arrived, somewhat
    // after the window began. The 500 ms less allow for that.
    EXPECT_GE(std::chrono::steady_clock::now() - firstAt, std::chrono::milliseconds(3500));
    // Leaves time for a surplus third mail to arrive before the mails are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<ReceivedMail> mails = sink.Mails();
    ASSERT_EQ(mails.size(), 2u);
    // The second mail tells of both alarms and carries the first one's pictures.
    ASSERT_EQ(mails[1].attachments.size(), 2u);
    EXPECT_EQ(mails[1].attachments[0].bytes, MakeJpeg(2));
    const std::regex times("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
    const auto listed =
        std::distance(std::sregex_iterator(mails[1].text.begin(), mails[1].text.end(), times),
                      std::sregex_iterator());
    // Counts the timestamps in the text. At least two are needed, one for each alarm; more are
    // allowed, so another time in the mail does no harm.
    EXPECT_GE(listed, 2) << mails[1].text;
}

TEST_F(ClusterRelay, AViewerSessionIsGoodAtEveryNodeAndGuessesCountAtAllNodesTogether) {
    auto a = StartNode("a");
    auto b = StartNode("b");
    CameraClient camera(a->Port());
    ASSERT_EQ(camera.LogIn("1000", "right"), 1000);
    // The viewer logs in at b with a password that a took from the camera, so it has to be stored
    // before the browser tries it.
    ASSERT_TRUE(a->WaitForLog("CID 1000: a new viewing password was stored", 5000));

    // A session opened at b works at a, and a logout at a ends it at b.
    WebClient browser(b->HttpPort());
    ASSERT_EQ(browser.LogIn("1000", "right").status, 200);
    WebClient sameAtA(a->HttpPort());
    // With the cookie copied, the second client acts as the same browser talking to the other
    // node. The logout below also carries the CSRF token that b gave out, so a has to accept both.
    sameAtA.sessionCookie = browser.sessionCookie;
    EXPECT_EQ(sameAtA.Get("/api/session").status, 200);
    EXPECT_EQ(JsonField(sameAtA.Get("/api/session").body, "online"), "true");
    EXPECT_EQ(sameAtA.Post("/api/logout", "", {{"X-CSRF-Token", browser.csrf}}).status, 200);
    EXPECT_EQ(browser.Get("/api/session").status, 401);

    // Five wrong passwords from one address, spread over both nodes, lock that pair out at
    // both; another address may still try.
    for (int i = 0; i < 5; ++i) {
        // Even turns go to a and odd ones to b: three guesses at a and two at b. Neither node sees
        // five by itself, so the lockout below needs a common count.
        WebClient guesser(i % 2 == 0 ? a->HttpPort() : b->HttpPort(), "127.0.0.7");
        EXPECT_EQ(guesser.LogIn("1000", "wrong" + std::to_string(i)).status, 401) << i;
        // Leaves time for a failure counted at one node to be known at the other before the next
        // guess.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (RelayProcess* node : {a.get(), b.get()}) {
        WebClient guesser(node->HttpPort(), "127.0.0.7");
        // The right password is used on purpose: 429 instead of 200 shows that the lockout is what
        // answers, at each node.
        EXPECT_EQ(guesser.LogIn("1000", "right").status, 429);
    }
    EXPECT_EQ(WebClient(b->HttpPort(), "127.0.0.8").LogIn("1000", "right").status, 200);
}

// Follows one camera at a, with a viewer at each node, through an outage. The viewer at a depends
// on a alone, the one at b needs NATS between the nodes, so the two must fare differently.
TEST_F(ClusterRelay, WithoutNatsANodeServesItsOwnCameraAndViewersSaysDegradedAndRejoins) {
    auto a = StartNode("a");
    auto b = StartNode("b");
    StreamingCamera camera(a->Port(), "pw");
    ASSERT_EQ(camera.cid, 1000);
    ASSERT_TRUE(a->WaitForLog("CID 1000: a new viewing password was stored", 5000));

    WebClient nearBrowser(a->HttpPort());
    ASSERT_EQ(nearBrowser.LogIn("1000", "pw").status, 200);
    WebClient farBrowser(b->HttpPort());
    ASSERT_EQ(farBrowser.LogIn("1000", "pw").status, 200) << "a session for a camera at a";
    LiveClient near(a->HttpPort(), nearBrowser.sessionCookie, nearBrowser.Origin());
    LiveClient far(b->HttpPort(), farBrowser.sessionCookie, farBrowser.Origin());
    ASSERT_TRUE(near.Connected() && far.Connected());
    // Both viewers must have a picture before the outage; otherwise a path that never worked could
    // pass for one that was cut.
    ASSERT_TRUE(near.NextPicture(10000));
    ASSERT_TRUE(far.NextPicture(10000)) << b->Log();
    EXPECT_EQ(JsonField(WebClient(a->HttpPort()).Get("/healthz").body, "status"), "ok");

    nats.Stop();
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Polled, because a node needs some time to notice the loss. Each poll is a new client
            // without a session, so the health page has to answer without a login.
            return JsonField(WebClient(a->HttpPort()).Get("/healthz").body, "status") == "degraded";
        },
        10000));
    EXPECT_EQ(JsonField(WebClient(a->HttpPort()).Get("/healthz").body, "nats"), "disconnected");
    EXPECT_TRUE(a->WaitForLog("lost NATS; serving only what this node holds", 5000));
    // The viewer at b is told the camera is out of reach; the one at a watches on.
    EXPECT_TRUE(far.NextTextWith("{\"type\":\"camera\",\"online\":false}", 10000));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(near.NextPicture(5000)) << "picture " << i << " while NATS is away";
    }
    // An alarm meanwhile is kept at a and listed there.
    UploadAlarm(camera.Client(), 20, "owner@example.org");
    ASSERT_TRUE(
        WaitUntil([&] { return !AlarmIds(nearBrowser.Get("/api/alarms").body).empty(); }, 10000))
        << a->Log();
    const int64_t kept = AlarmIds(nearBrowser.Get("/api/alarms").body).front();
    // after.jpg is the second picture of the upload: level 20 + 100 = 120.
    EXPECT_EQ(nearBrowser.Get("/api/alarms/" + std::to_string(kept) + "/after.jpg").body,
              JpegText(120));

    // The nodes keep running and were given the URL only at their start, so the server has to come
    // back at the same one.
    ASSERT_TRUE(nats.Start()) << nats.Log();
    ASSERT_TRUE(WaitUntil(
        [&] { return JsonField(WebClient(a->HttpPort()).Get("/healthz").body, "status") == "ok"; },
        15000));
    EXPECT_TRUE(far.NextTextWith("{\"type\":\"camera\",\"online\":true}", 10000)) << b->Log();
    ASSERT_TRUE(far.NextPicture(10000)) << b->Log();
    // The alarm kept at a is in NATS now: listed at b, with its pictures.
    std::vector<int64_t> atB;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The ids are looked up afresh at b instead of using `kept` again, so the test does
            // not depend on the alarm keeping its number when it moves. The lambda fills atB by
            // reference, and the list that ended the wait is used below.
            atB = AlarmIds(farBrowser.Get("/api/alarms").body);
            return !atB.empty();
        },
        10000))
        << a->Log();
    EXPECT_EQ(farBrowser.Get("/api/alarms/" + std::to_string(atB.front()) + "/before.jpg").body,
              JpegText(20));
    EXPECT_TRUE(a->WaitForLog("1 alarm(s) kept while NATS was away moved into NATS", 5000));
}

}  // namespace

namespace {

// HD crosses nodes as the slow sequence does: a camera with HD at node A, a page at node B that
// watches in HD gets A's frames as the camera sent them, and when it leaves the camera stops.
TEST_F(ClusterRelay, HdFramesReachAPageAtAnotherNodeAsTheCameraSentThem) {
    auto a = StartNode("a");
    auto b = StartNode("b");
    const auto clip = std::make_shared<const HdClip>(MakeHdClip(640, 480, 30, 15));
    HdCameraPlayer camera(a->Port(), clip, 15, "1000", "pw");
    ASSERT_EQ(camera.Cid(), 1000);
    ASSERT_TRUE(a->WaitForLog("HD connection from", 5000));
    WebClient browser(b->HttpPort());
    // Tried again until it works, because b may not know the password yet that the camera brought
    // to a.
    ASSERT_TRUE(WaitUntil([&] { return browser.LogIn("1000", "pw").status == 200; }, 5000));
    {
        // Lives only in this inner block: its destruction at the closing brace is the page
        // leaving, which the last check of the test waits for.
        LiveClient live(b->HttpPort(), browser.sessionCookie, browser.Origin());
        ASSERT_TRUE(live.NextTextWith("\"online\":true", 10000));
        live.Send("{\"video\":\"hd\"}");
        ASSERT_TRUE(live.NextTextWith("{\"type\":\"hd\",\"offered\":true}", 10000));
        // The clip plays in a loop and the page may join anywhere in it, so a payload is compared
        // with every unit rather than with one expected index.
        const auto isUnit = [&](const std::vector<uint8_t>& payload) {
            return std::any_of(clip->units.begin(), clip->units.end(),
                               [&](const HdAccessUnit& unit) { return unit.bytes == payload; });
        };
        int64_t lastCapture = 0;
        for (int n = 0; n < 20; ++n) {
            const auto frame = live.NextPicture(10000);
            ASSERT_TRUE(frame) << n;
            if (n == 0) {
                // Kind 4 is a keyframe and 5 a frame that builds on earlier ones. A page that has
                // just joined can decode nothing until it has a keyframe.
                EXPECT_EQ(frame->kind, 4);
            }
            EXPECT_TRUE(frame->kind == 4 || frame->kind == 5);
            EXPECT_TRUE(isUnit(frame->payload)) << n;
            // Capture times must rise strictly, which rules out repeated or reordered frames even
            // though the clip's payloads come round again.
            EXPECT_GT(frame->captureUs, lastCapture);
            lastCapture = frame->captureUs;
        }
        // Checked while the page is still open, so that the stop awaited below can be put down to
        // its leaving.
        EXPECT_TRUE(camera.Streaming());
    }
    EXPECT_TRUE(WaitUntil([&] { return !camera.Streaming(); }, 10000));
}

}  // namespace
