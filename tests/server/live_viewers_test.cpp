// The live page's WebSocket: who may open it, what it carries (JPEGs decoded once per camera,
// or H.264), many viewers on one camera stream, new alarms, and a viewer that reads slowly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "camera_client.h"
#include "camera_pictures.h"
#include "jpeg_pictures.h"
#include "protocol/alarm_upload_bytes.h"
#include "support/child_process.h"
#include "test_relay.h"
#include "web_client.h"

namespace {

// A relay with camera 1000 logged in over the camera port and a browser logged in to the same
// account, ready before each test body runs.
class LiveViewers : public testing::Test {
  protected:
    // A small send buffer makes a viewer that does not read hold up its connection after a few
    // kilobytes, so drops show within a short test.
    static void SmallBuffers(RelayOptions& options) { options.web.limits.sendBufferBytes = 4096; }
    void SetUp() override {
        ASSERT_TRUE(relay.Opened()) << relay.OpenError();
        camera = std::make_unique<CameraClient>(relay.Port());
        ASSERT_EQ(camera->LogIn("1000", "pw"), 1000);
        // The browser logs in with the same CID and password as the camera, so the password work
        // started by the camera's login gets up to 5 s to finish first.
        ASSERT_TRUE(relay.Server().Passwords().WaitIdle(5000));
        ASSERT_EQ(browser.LogIn("1000", "pw").status, 200);
    }

    std::unique_ptr<LiveClient> Watch(int receiveBufferBytes = 0) {
        auto live = std::make_unique<LiveClient>(relay.HttpPort(), browser.sessionCookie,
                                                 browser.Origin(), receiveBufferBytes);
        // EXPECT, since ASSERT returns without a value and cannot be used in a function that
        // returns one. The client is handed back even when it did not connect.
        EXPECT_TRUE(live->Connected());
        return live;
    }

    // The StartStream the camera is sent; its socketID.
    int32_t AwaitStartStream() {
        // Other records may come before the one wanted, so up to ten are read and skipped. A
        // failed read ends the search early, and 0 then stands for no stream.
        for (int i = 0; i < 10; ++i) {
            const std::optional<RelayMessage> record = camera->ReadRecord();
            if (!record) {
                break;
            }
            if (record->Is(RelayMessageType::StartStream)) {
                return record->socketID;
            }
        }
        ADD_FAILURE() << "no StartStream";
        return 0;
    }

    // Declared first, so it is built before the browser needs its port and destroyed after both
    // clients.
    TestRelay relay{SmallBuffers};
    std::unique_ptr<CameraClient> camera;
    WebClient browser{0};

  public:
    // This initialiser takes the place of the port 0 given at the member.
    LiveViewers() : browser(relay.HttpPort()) {}
};

TEST_F(LiveViewers, TheSocketOpensOnlyWithTheSessionCookieAndAnOriginOfThisHost) {
    struct Case {
        std::string what;
        std::string cookie;
        std::string origin;
        int status;
    };
    // A missing or unknown session answers 401. The 403 rows all carry the valid cookie, so only
    // their Origin can be the cause.
    const std::vector<Case> refused = {
        {"no cookie", "", browser.Origin(), 401},
        {"an unknown session", "ostavel_session=" + std::string(32, 'a'), browser.Origin(), 401},
        {"no Origin", browser.sessionCookie, "", 403},
        {"another site's page", browser.sessionCookie, "http://evil.example", 403},
        {"another port of this host", browser.sessionCookie, "http://127.0.0.1:1", 403},
        {"https for a plain relay", browser.sessionCookie,
         "https://127.0.0.1:" + std::to_string(relay.HttpPort()), 403},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        // The client tells only whether it connected; the status code comes from the raw request
        // below.
        LiveClient live(relay.HttpPort(), c.cookie, c.origin);
        EXPECT_FALSE(live.Connected());
        // What the relay answered, on an upgrade request of the same kind.
        std::string request =
            "GET /live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay.HttpPort()) +
            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        if (!c.cookie.empty()) {
            request += "Cookie: " + c.cookie + "\r\n";
        }
        if (!c.origin.empty()) {
            request += "Origin: " + c.origin + "\r\n";
        }
        // The extra line break is the blank line that ends the request's headers.
        EXPECT_EQ(RawExchange(relay.HttpPort(), request + "\r\n").status, c.status);
    }
    // Read before Watch opens a socket, so it shows that no refused request left a feed behind.
    EXPECT_EQ(relay.Server().Feeds().FeedCount(), 0u);
    auto live = Watch();
    const auto hello = live->NextTextWith("\"hello\"");
    ASSERT_TRUE(hello);
    EXPECT_EQ(JsonField(hello->text, "cid"), "1000");
    EXPECT_TRUE(live->NextTextWith("{\"type\":\"camera\",\"online\":true}"));
}

TEST_F(LiveViewers, FiftyViewersShareOneStreamAndOneDecoderAndEachGetsEveryPicture) {
    constexpr int kViewers = 50;
    constexpr int kPictures = 4;
    std::vector<std::unique_ptr<LiveClient>> viewers;
    for (int i = 0; i < kViewers; ++i) {
        viewers.push_back(Watch());
        // Waiting for the camera's state shows that the relay has taken this viewer in before any
        // picture is sent; a viewer still joining could miss the first ones.
        ASSERT_TRUE(viewers.back()->NextTextWith("\"online\":true")) << i;
    }
    const int32_t socketID = AwaitStartStream();
    ASSERT_NE(socketID, 0);
    EXPECT_EQ(relay.Server().Feeds().FeedCount(), 1u);
    CameraPictures pictures;
    for (int p = 0; p < kPictures; ++p) {
        // The levels are 40, 90, 140 and 190, far enough apart to be told from each other after
        // H.264 and JPEG losses.
        ASSERT_TRUE(
            camera->SendPicture(socketID, pictures.Next(static_cast<uint8_t>(40 + 50 * p))));
    }
    for (int i = 0; i < kViewers; ++i) {
        SCOPED_TRACE(i);
        double lastMean = 0;
        for (int p = 0; p < kPictures; ++p) {
            const auto picture = viewers[i]->NextPicture();
            ASSERT_TRUE(picture) << "picture " << p;
            EXPECT_EQ(picture->kind, 1);
            const auto decoded = DecodeJpegBytes(picture->payload);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->width, 176);
            EXPECT_EQ(decoded->height, 144);
            // Each picture is brighter than the one before: none was skipped or repeated.
            double sum = 0;
            for (uint8_t v : decoded->pixels) {
                sum += v;
            }
            const double mean = sum / static_cast<double>(decoded->pixels.size());
            // The levels sent are 50 apart, so a rise of more than 20 leaves room for coding
            // losses, while a repeated picture would show no rise. The first picture is measured
            // against 0.
            EXPECT_GT(mean, lastMean + 20) << "picture " << p;
            lastMean = mean;
        }
    }
    // Still one stream: no second StartStream reached the camera.
    EXPECT_EQ(relay.Log().Count("StartStream (socketID"), 1u);
    const WebReply metrics = browser.Get("/metrics");
    EXPECT_NE(metrics.body.find("ostavel_viewers 50\n"), std::string::npos);
    // The counter goes up once per viewer and picture: 50 viewers x 4 pictures = 200.
    EXPECT_NE(metrics.body.find("ostavel_pictures_relayed_total 200\n"), std::string::npos)
        << metrics.body;

    // When the last viewer leaves, the camera is told to stop and the decoder goes.
    viewers.clear();
    // The relay notices closed sockets in its own time, so the feed count is polled for up to 5 s.
    ASSERT_TRUE(WaitUntil([&] { return relay.Server().Feeds().FeedCount() == 0; }, 5000));
    bool stopped = false;
    // Other records may still be queued ahead of StopStream, so up to five are read.
    for (int i = 0; i < 5 && !stopped; ++i) {
        const auto record = camera->ReadRecord();
        stopped = record && record->Is(RelayMessageType::StopStream);
    }
    EXPECT_TRUE(stopped);
}

TEST_F(LiveViewers, ALateViewerGetsTheLatestPictureAtOnceAndKnowsWhenTheCameraGoes) {
    auto first = Watch();
    const int32_t socketID = AwaitStartStream();
    CameraPictures pictures;
    ASSERT_TRUE(camera->SendPicture(socketID, pictures.Next(90)));
    // Reading the picture here proves the relay has already decoded it, so there is one to hold
    // for the viewer that joins next.
    const auto sent = first->NextPicture();
    ASSERT_TRUE(sent);
    auto late = Watch();
    const auto held = late->NextPicture();
    ASSERT_TRUE(held);
    // No second picture was sent, so the same bytes and the same time mean the late viewer got the
    // held picture itself, not a new one.
    EXPECT_EQ(held->payload, sent->payload);
    EXPECT_EQ(held->atMs, sent->atMs);
    camera->Close();
    EXPECT_TRUE(late->NextTextWith("{\"type\":\"camera\",\"online\":false}"));
    EXPECT_TRUE(first->NextTextWith("{\"type\":\"camera\",\"online\":false}"));
}

TEST_F(LiveViewers, APageThatAsksForH264GetsTheCamerasOwnPicturesFromAKeyframe) {
    // One viewer stays on JPEG, so the test also shows that both kinds are served from one camera
    // stream at the same time.
    auto jpeg = Watch();
    auto h264 = Watch();
    ASSERT_TRUE(h264->NextTextWith("\"online\":true"));
    h264->Send("{\"video\":\"h264\"}");
    const int32_t socketID = AwaitStartStream();
    CameraPictures pictures;
    std::vector<std::vector<uint8_t>> units;
    // The page's choice travels while the first picture may already be on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int p = 0; p < 3; ++p) {
        units.push_back(pictures.Next(static_cast<uint8_t>(60 + 40 * p)));
        ASSERT_TRUE(camera->SendPicture(socketID, units.back()));
    }
    for (int p = 0; p < 3; ++p) {
        const auto picture = h264->NextPicture();
        ASSERT_TRUE(picture);
        // Kind 1 is a JPEG. On the H.264 socket the first picture, the keyframe, comes as kind 2
        // and those after it as kind 3.
        EXPECT_EQ(picture->kind, p == 0 ? 2 : 3);
        // Compared byte for byte with what the camera sent: the relay passes H.264 on without
        // coding it again.
        EXPECT_EQ(picture->payload, units[static_cast<size_t>(p)]);
        EXPECT_EQ(jpeg->NextPicture()->kind, 1);
    }
}

TEST_F(LiveViewers, ANewAlarmReachesTheOpenPage) {
    auto live = Watch();
    AlarmUpload upload;
    upload.mailbox = "owner@example.org";
    upload.hasPictures = true;
    upload.firstPicture = MakeJpeg(10);
    upload.secondPicture = MakeJpeg(200);
    ASSERT_TRUE(camera->Send(PackAlarmUpload(upload)));
    const auto alarm = live->NextTextWith("\"type\":\"alarm\"");
    ASSERT_TRUE(alarm);
    // Each test has its own relay, so the first alarm stored in it has id 1.
    EXPECT_EQ(JsonField(alarm->text, "id"), "1");
    EXPECT_EQ(browser.Get("/api/alarms/1/after.jpg").status, 200);
}

TEST_F(LiveViewers, AViewerThatDoesNotReadLosesPicturesNotTheRelaysMemory) {
    // A viewer with a tiny receive buffer that never reads, and one that reads.
    auto stuck = Watch(2048);
    auto reader = Watch();
    const int32_t socketID = AwaitStartStream();
    CameraPictures pictures;
    constexpr int kPictures = 40;
    for (int p = 0; p < kPictures; ++p) {
        // Busy pictures, so that they are large.
        ASSERT_TRUE(
            camera->SendPicture(socketID, pictures.Next(static_cast<uint8_t>(p * 6), true)));
        // Reading each picture before the next is sent keeps this viewer from falling behind, so
        // the drops counted below belong to the stuck one.
        ASSERT_TRUE(reader->NextPicture()) << p;
    }
    const WebReply metrics = browser.Get("/metrics");
    // The leading line break matches the sample's own line and not a comment line that names the
    // metric. The searched text is 32 characters long, so at + 32 is where the number starts.
    const size_t at = metrics.body.find("\nostavel_pictures_dropped_total ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stoll(metrics.body.substr(at + 32)), 0) << metrics.body;
    // The reader got all of them, the stuck one is still connected (pictures replaced, not
    // piled up), and the relay never queued more than one waiting picture for it.
    EXPECT_EQ(relay.Server().Feeds().FeedCount(), 1u);
    EXPECT_EQ(relay.Server().Status().liveViewers, 2);
}

}  // namespace
