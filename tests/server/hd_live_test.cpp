// The HD live path through the relay: the offer after a login and the ticket that ties one HD
// connection to it, what the relay asks of an HD camera while web viewers watch, the frames as
// the camera sent them (or JPEGs made of them) on the live socket, and the limits that keep a
// bad HD connection to itself.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "camera_client.h"
#include "camera_pictures.h"
#include "hd_camera_client.h"
#include "jpeg_pictures.h"
#include "protocol/alarm_upload_bytes.h"
#include "relay_process.h"
#include "smtp_sink.h"
#include "support/wait_until.h"
#include "test_relay.h"
#include "web_client.h"

namespace {

constexpr int kWaitMs = 5000;

class HdLive : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        clip_ = std::make_shared<const HdClip>(MakeHdClip(640, 480, 30, 15));
    }
    static void Fast(RelayOptions& options) {
        options.camera.limits.firstRecordLimitMs = 500;
        options.camera.hd.reofferMs = 100;
    }
    void SetUp() override {
        ASSERT_TRUE(relay_.Opened()) << relay_.OpenError();
        ASSERT_FALSE(clip_->units.empty()) << "libx264 is missing";
    }

    // The camera logs in and attaches its HD connection with the ticket of its offer.
    void Attach(int32_t expectedCid = 1000) {
        ASSERT_EQ(login_.LogIn(std::to_string(expectedCid), "pw"), expectedCid);
        const std::string ticket = login_.AwaitHdTicket();
        ASSERT_TRUE(IsHdTicket(ticket)) << ticket;
        ASSERT_TRUE(hd_.SendHello(ticket));
        ASSERT_TRUE(
            WaitUntil([&] { return relay_.Server().HdHub().IsOnline(expectedCid); }, kWaitMs));
    }

    std::unique_ptr<LiveClient> Watch(const std::string& video) {
        if (browser_.sessionCookie.empty()) {
            EXPECT_TRUE(relay_.Server().Passwords().WaitIdle(kWaitMs));
            EXPECT_EQ(browser_.LogIn("1000", "pw").status, 200);
        }
        auto live = std::make_unique<LiveClient>(relay_.HttpPort(), browser_.sessionCookie,
                                                 browser_.Origin());
        EXPECT_TRUE(live->Connected());
        EXPECT_TRUE(live->NextTextWith("\"online\":true"));
        live->Send("{\"video\":\"" + video + "\"}");
        return live;
    }

    bool SendFrame(size_t index, uint32_t sequence) {
        return hd_.SendVideo(clip_->units[index % clip_->units.size()], sequence,
                             1'700'000'000'000'000 + sequence);
    }

    static std::shared_ptr<const HdClip> clip_;
    TestRelay relay_{Fast};
    CameraClient login_{relay_.Port()};
    HdCameraClient hd_{relay_.Port()};
    WebClient browser_{relay_.HttpPort()};
};

std::shared_ptr<const HdClip> HdLive::clip_;

TEST_F(HdLive, ATicketTiesOneHdConnectionToItsLoginAndEndsWithIt) {
    ASSERT_EQ(login_.LogIn("1000", "pw"), 1000);
    const std::string ticket = login_.AwaitHdTicket();
    ASSERT_TRUE(IsHdTicket(ticket)) << ticket;

    struct Refused {
        std::string what;
        HdHello hello;
        std::string logged;
    };
    std::string other = ticket;
    other[0] = other[0] == 'a' ? 'b' : 'a';
    const std::vector<Refused> refused = {
        {"another ticket", {1, 640, 480, other}, "unknown, used or expired ticket"},
        {"no ticket at all", {1, 640, 480, "short"}, "unknown, used or expired ticket"},
        {"a picture beyond the limit", {1, 3840, 2160, ticket}, "beyond 1920 x 1080"},
        {"version 0", {0, 640, 480, ticket}, "HdHello of version 0"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        HdCameraClient bad(relay_.Port());
        const RecordBytes hello = PackHdHello(r.hello);
        ASSERT_TRUE(bad.Send(std::vector<uint8_t>(hello.begin(), hello.end())));
        EXPECT_TRUE(bad.WaitClosed());
        EXPECT_TRUE(relay_.Log().WaitFor(r.logged));
    }
    // None of them used the ticket up: it still opens the one HD connection.
    ASSERT_TRUE(hd_.SendHello(ticket));
    ASSERT_TRUE(WaitUntil([&] { return relay_.Server().HdHub().IsOnline(1000); }, kWaitMs));
    HdCameraClient again(relay_.Port());
    ASSERT_TRUE(again.SendHello(ticket));
    EXPECT_TRUE(again.WaitClosed());
    EXPECT_EQ(relay_.Log().Count("unknown, used or expired ticket"), 3u);

    // An HD connection that says nothing at first is closed like a silent login.
    HdCameraClient silent(relay_.Port());
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_TRUE(relay_.Log().WaitFor("no Login within 0.5 s"));

    // The login goes: its HD connection goes with it.
    login_.SendRecord(MakeMessage(RelayMessageType::Logout));
    EXPECT_TRUE(hd_.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return !relay_.Server().HdHub().IsOnline(1000); }, kWaitMs));
    EXPECT_TRUE(relay_.Log().Contains("HD connection closed: its login ended"));
}

TEST_F(HdLive, AnHdConnectionThatEndsIsOfferedAgainOnTheSameLogin) {
    Attach();
    hd_.Close();
    const std::string ticket = login_.AwaitHdTicket();
    ASSERT_TRUE(IsHdTicket(ticket));
    HdCameraClient second(relay_.Port());
    ASSERT_TRUE(second.SendHello(ticket));
    EXPECT_TRUE(WaitUntil([&] { return relay_.Server().HdHub().IsOnline(1000); }, kWaitMs));
}

TEST_F(HdLive, AnHdViewerGetsTheCamerasFramesAsTheySentThemFromTheLastKeyframe) {
    Attach();
    auto first = Watch("hd");
    ASSERT_TRUE(first->NextTextWith("{\"type\":\"hd\",\"offered\":true}"));
    const auto start = hd_.ReadUntil(RelayMessageType::HdStart);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->value, 0);  // the camera's own bit rate

    constexpr uint32_t kFrames = 20;  // a keyframe at 0 and 15
    for (uint32_t n = 0; n < kFrames; ++n) {
        ASSERT_TRUE(SendFrame(n, n + 1));
    }
    for (uint32_t n = 0; n < kFrames; ++n) {
        const auto frame = first->NextPicture();
        ASSERT_TRUE(frame) << n;
        EXPECT_EQ(frame->kind, clip_->units[n].keyframe ? 4 : 5) << n;
        EXPECT_EQ(frame->captureUs, 1'700'000'000'000'000 + n + 1);
        EXPECT_EQ(frame->payload, clip_->units[n].bytes) << n;
    }
    // A second page starts at once from the held keyframe (frame 15) and what followed it.
    auto late = Watch("hd");
    for (uint32_t n = 15; n < kFrames; ++n) {
        const auto frame = late->NextPicture();
        ASSERT_TRUE(frame) << n;
        EXPECT_EQ(frame->payload, clip_->units[n].bytes) << n;
    }
    EXPECT_EQ(relay_.Log().Count("HdStart (socketID"), 1u);

    // The slow sequence's StartStream came too (for pages that switch back), but no slow
    // picture reaches a page that watches HD.
    const WebReply metrics = browser_.Get("/metrics");
    EXPECT_NE(metrics.body.find("ostavel_hd_frames_received_total 20\n"), std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("ostavel_hd_frames_relayed_total 25\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("ostavel_hd_cameras 1\n"), std::string::npos);

    first.reset();
    late.reset();
    EXPECT_TRUE(hd_.ReadUntil(RelayMessageType::HdStop));
}

TEST_F(HdLive, APageThatSwitchesBackGetsTheSlowSequenceAndTheCameraStopsHd) {
    Attach();
    auto page = Watch("hd");
    ASSERT_TRUE(hd_.ReadUntil(RelayMessageType::HdStart));
    page->Send("{\"video\":\"jpeg\"}");
    EXPECT_TRUE(hd_.ReadUntil(RelayMessageType::HdStop));
    EXPECT_TRUE(WaitUntil([&] { return relay_.Server().HdLiveFeeds().FeedCount() == 0; }, kWaitMs));
}

TEST_F(HdLive, ACameraWithoutHdLeavesAnHdPageOnTheSlowSequence) {
    ASSERT_EQ(login_.LogIn("1000", "pw"), 1000);  // no HD connection
    auto page = Watch("hd");
    ASSERT_TRUE(page->NextTextWith("{\"type\":\"hd\",\"offered\":false}"));
    int32_t socketID = 0;
    for (int i = 0; i < 10 && socketID == 0; ++i) {
        const auto record = login_.ReadRecord();
        ASSERT_TRUE(record);
        socketID = record->Is(RelayMessageType::StartStream) ? record->socketID : 0;
    }
    ASSERT_NE(socketID, 0);
    CameraPictures pictures;
    ASSERT_TRUE(login_.SendPicture(socketID, pictures.Next(120)));
    const auto picture = page->NextPicture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->kind, 1);
    const auto decoded = DecodeJpegBytes(picture->payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 176);
}

TEST_F(HdLive, APageWithoutAVideoDecoderGetsJpegsOfTheHdFramesAtMostFiveASecond) {
    Attach();
    auto page = Watch("hdjpeg");
    ASSERT_TRUE(hd_.ReadUntil(RelayMessageType::HdStart));
    EXPECT_TRUE(
        WaitUntil([&] { return relay_.Server().HdLiveFeeds().DecoderCount() == 1; }, kWaitMs));
    // 30 frames at the camera's 15 a second.
    const auto began = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < 30; ++n) {
        ASSERT_TRUE(SendFrame(n, n + 1));
        std::this_thread::sleep_until(began + std::chrono::milliseconds(67 * (n + 1)));
    }
    int jpegs = 0;
    int64_t lastCapture = 0;
    while (const auto frame = page->NextPicture(jpegs == 0 ? kWaitMs : 500)) {
        EXPECT_EQ(frame->kind, 6);
        const auto decoded = DecodeJpegBytes(frame->payload);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 640);
        EXPECT_EQ(decoded->height, 480);
        EXPECT_GT(frame->captureUs, lastCapture);
        lastCapture = frame->captureUs;
        ++jpegs;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(jpegs, 2);
    EXPECT_LE(jpegs, static_cast<int>(seconds * 5) + 1) << seconds << " s";
    // Decoded only while such a page watches.
    page->Send("{\"video\":\"hd\"}");
    EXPECT_TRUE(
        WaitUntil([&] { return relay_.Server().HdLiveFeeds().DecoderCount() == 0; }, kWaitMs));
    EXPECT_TRUE(relay_.Log().Contains("the HD decoder is released"));
}

TEST_F(HdLive, ABrokenHdConnectionCostsOnlyItselfNotTheLogin) {
    Attach();
    HdVideoHeader tooLarge;
    tooLarge.payloadBytes = kMaxHdVideoBytes + 1;
    const RecordBytes header = PackHdVideoHeader(tooLarge);
    ASSERT_TRUE(hd_.Send(std::vector<uint8_t>(header.begin(), header.end())));
    EXPECT_TRUE(hd_.WaitClosed());
    EXPECT_TRUE(relay_.Log().WaitFor("no HD records"));
    EXPECT_TRUE(relay_.Server().Viewers().IsOnline(1000));
    EXPECT_TRUE(login_.SendRecord(MakeMessage(RelayMessageType::CameraKeepAlive)));
    // And it is offered HD again.
    EXPECT_TRUE(IsHdTicket(login_.AwaitHdTicket()));
}

// The alarm's two pictures at the camera's own size, sent on the HD connection right before the
// upload on the login's: kept beside the small ones, listed, shown, and mailed instead of them.
class HdAlarmPictures : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sink_.Listening());
        ASSERT_TRUE(relay_.Opened()) << relay_.OpenError();
        ASSERT_EQ(login_.LogIn("1000", "pw"), 1000);
        ASSERT_TRUE(hd_.SendHello(login_.AwaitHdTicket()));
        ASSERT_TRUE(WaitUntil([&] { return relay_.Server().HdHub().IsOnline(1000); }, kWaitMs));
    }
    bool Upload() {
        AlarmUpload upload;
        upload.mailbox = "owner@example.org";
        upload.hasPictures = true;
        upload.firstPicture = small_[0];
        upload.secondPicture = small_[1];
        return login_.Send(PackAlarmUpload(upload));
    }
    std::vector<uint8_t> Picture(int64_t id, const std::string& name) {
        WebClient browser(relay_.HttpPort());
        EXPECT_TRUE(relay_.Server().Passwords().WaitIdle(kWaitMs));
        EXPECT_EQ(browser.LogIn("1000", "pw").status, 200);
        const WebReply reply = browser.Get("/api/alarms/" + std::to_string(id) + "/" + name);
        return reply.status == 200 ? std::vector<uint8_t>(reply.body.begin(), reply.body.end())
                                   : std::vector<uint8_t>();
    }

    ScratchDir mailDir_;
    SmtpSink sink_{mailDir_.Path(), {}};
    TestRelay relay_{[this](RelayOptions& options) {
        options.mail.smtpUrl = "smtp://127.0.0.1:" + std::to_string(sink_.Port());
        options.mail.from = "relay@example.net";
        options.mail.timings.rateWindowMs = 1;
        options.camera.hd.pairKeepMs = 300;
        options.camera.hd.pairWaitMs = 3000;
    }};
    CameraClient login_{relay_.Port()};
    HdCameraClient hd_{relay_.Port()};
    const std::vector<uint8_t> small_[2] = {MakeJpeg(40), MakeJpeg(200)};
    const std::vector<uint8_t> full_[2] = {MakeJpeg(40, 640, 480), MakeJpeg(200, 640, 480)};
};

TEST_F(HdAlarmPictures, ArePairedWithTheUploadKeptListedShownAndMailed) {
    ASSERT_TRUE(hd_.SendAlarmPicture(HdAlarmMoment::Before, 7, WallClockUs(), full_[0]));
    ASSERT_TRUE(hd_.SendAlarmPicture(HdAlarmMoment::After, 7, WallClockUs(), full_[1]));
    ASSERT_TRUE(WaitUntil([&] { return relay_.Server().AlarmPairs().HeldBytes() > 0; }, kWaitMs));
    ASSERT_TRUE(Upload());
    ASSERT_TRUE(sink_.WaitForMails(1, 10000)) << relay_.Log().All();
    const ReceivedMail mail = sink_.Mails().front();
    ASSERT_EQ(mail.attachments.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(mail.attachments[static_cast<size_t>(i)].bytes, full_[i]) << i;
        const auto decoded = DecodeJpegBytes(mail.attachments[static_cast<size_t>(i)].bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 640);
        EXPECT_EQ(decoded->height, 480);
    }
    EXPECT_EQ(mail.attachments[0].filename, "before.jpg");
    EXPECT_EQ(mail.attachments[1].filename, "after.jpg");

    const auto alarms = relay_.Server().Alarms().List(1000, 0, 10);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_TRUE(alarms[0].fullSize);
    EXPECT_EQ(Picture(alarms[0].id, "before.jpg"), small_[0]);
    EXPECT_EQ(Picture(alarms[0].id, "after-full.jpg"), full_[1]);
    // Retention counts them with the small ones.
    EXPECT_EQ(relay_.Server().Alarms().Measure().bytes,
              static_cast<int64_t>(small_[0].size() + small_[1].size() + full_[0].size() +
                                   full_[1].size()));
    EXPECT_EQ(relay_.Server().AlarmPairs().HeldBytes(), 0u);
}

TEST_F(HdAlarmPictures, AnUploadWaitsForAPairThatIsStillArriving) {
    const std::vector<uint8_t> first =
        PackHdAlarmPicture(HdAlarmPictureHeader{0, 1, 8, WallClockUs()}, full_[0]);
    // The header and a little of the first picture, then the upload on the other connection.
    ASSERT_TRUE(hd_.Send(std::vector<uint8_t>(first.begin(), first.begin() + 100)));
    ASSERT_TRUE(WaitUntil([&] { return relay_.Server().AlarmPairs().UnderWay(1000); }, kWaitMs));
    ASSERT_TRUE(Upload());
    ASSERT_TRUE(hd_.Send(std::vector<uint8_t>(first.begin() + 100, first.end())));
    ASSERT_TRUE(hd_.SendAlarmPicture(HdAlarmMoment::After, 8, WallClockUs(), full_[1]));
    ASSERT_TRUE(sink_.WaitForMails(1, 10000)) << relay_.Log().All();
    EXPECT_EQ(sink_.Mails().front().attachments.at(0).bytes, full_[0]);
    EXPECT_TRUE(relay_.Server().Alarms().List(1000, 0, 1).at(0).fullSize);
}

// The two connections race: the upload may be read before the first byte of its pair. A camera
// with HD sends the pair with every alarm, so its upload waits for it.
TEST_F(HdAlarmPictures, AnUploadReadBeforeItsPairWaitsForIt) {
    ASSERT_TRUE(Upload());
    ASSERT_TRUE(WaitUntil([&] { return relay_.Server().AlarmPairs().UnderWay(1000); }, kWaitMs));
    ASSERT_TRUE(hd_.SendAlarmPicture(HdAlarmMoment::Before, 10, WallClockUs(), full_[0]));
    ASSERT_TRUE(hd_.SendAlarmPicture(HdAlarmMoment::After, 10, WallClockUs(), full_[1]));
    ASSERT_TRUE(sink_.WaitForMails(1, 10000)) << relay_.Log().All();
    EXPECT_EQ(sink_.Mails().front().attachments.at(1).bytes, full_[1]);
}

TEST_F(HdAlarmPictures, APairNoUploadTakesInTimeIsDroppedAndTheAlarmKeepsItsSmallOnes) {
    ASSERT_TRUE(hd_.SendAlarmPicture(HdAlarmMoment::Before, 9, WallClockUs(), full_[0]));
    ASSERT_TRUE(hd_.SendAlarmPicture(HdAlarmMoment::After, 9, WallClockUs(), full_[1]));
    ASSERT_TRUE(WaitUntil([&] { return relay_.Server().AlarmPairs().HeldBytes() > 0; }, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // beyond the pair's 300 ms
    ASSERT_TRUE(Upload());
    ASSERT_TRUE(sink_.WaitForMails(1, 10000)) << relay_.Log().All();
    EXPECT_EQ(sink_.Mails().front().attachments.at(0).bytes, small_[0]);
    EXPECT_TRUE(relay_.Log().Contains("no alarm upload took them within"));
    EXPECT_FALSE(relay_.Server().Alarms().List(1000, 0, 1).at(0).fullSize);
}

// Resident memory of a process, in KiB (VmRSS).
int64_t ResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoll(line.substr(6));
        }
    }
    return 0;
}

// A page that does not read, through the real relay: while the camera sends far more than its
// queue may hold, the relay's memory stays where it was, and what the page reads afterwards
// goes on at a keyframe after every gap.
TEST(HdSlowViewer, GetsFewerFramesFromKeyframesAndTheRelayHoldsNoMoreForIt) {
    ScratchDir dir;
    RelayProcess relay(dir.Path() / "data", 0,
                       {"--hd-queue-limit-bytes", "262144", "--log-level", "info"},
                       dir.Path() / "relay");
    ASSERT_TRUE(relay.Listening()) << relay.Log();
    CameraClient login(relay.Port());
    ASSERT_EQ(login.LogIn("1000", "pw"), 1000);
    HdCameraClient hd(relay.Port());
    ASSERT_TRUE(hd.SendHello(login.AwaitHdTicket()));
    ASSERT_TRUE(relay.WaitForLog("HD connection from", kWaitMs));
    WebClient browser(relay.HttpPort());
    ASSERT_TRUE(WaitUntil([&] { return browser.LogIn("1000", "pw").status == 200; }, kWaitMs));
    LiveClient slow(relay.HttpPort(), browser.sessionCookie, browser.Origin(), 4096);
    ASSERT_TRUE(slow.NextTextWith("\"online\":true"));
    slow.Send("{\"video\":\"hd\"}");
    ASSERT_TRUE(slow.NextTextWith("\"offered\":true"));
    ASSERT_TRUE(hd.ReadUntil(RelayMessageType::HdStart));

    // Frames of 40 KB, a keyframe every 15th: the relay forwards them without looking inside.
    uint32_t sequence = 0;
    const auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            HdAccessUnit unit;
            unit.keyframe = sequence % 15 == 0;
            unit.bytes.assign(size_t{40} * 1024, static_cast<uint8_t>(sequence));
            ASSERT_TRUE(hd.SendVideo(unit, sequence + 1, 1'000'000 + sequence));
            ++sequence;
        }
    };
    send(300);  // the queues fill up to their bounds
    const int64_t before = ResidentKib(relay.Process().Pid());
    send(3000);  // 120 MB more
    const int64_t after = ResidentKib(relay.Process().Pid());
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB, then " << after << " KiB";
    EXPECT_TRUE(login.SendRecord(MakeMessage(RelayMessageType::CameraKeepAlive)));

    // The page reads now: a few frames, each gap followed by a keyframe.
    int64_t last = -1;
    int frames = 0;
    while (const auto frame = slow.NextPicture(frames == 0 ? kWaitMs : 1000)) {
        const int64_t number = frame->captureUs - 1'000'000;
        if (number != last + 1) {
            EXPECT_EQ(frame->kind, 4) << "frame " << number << " after " << last;
            EXPECT_EQ(number % 15, 0);
        }
        EXPECT_EQ(frame->payload.size(), 40u * 1024);
        last = number;
        ++frames;
    }
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 1000);
    const WebReply metrics = browser.Get("/metrics");
    const std::string name = "\nostavel_hd_frames_dropped_total ";
    const size_t at = metrics.body.find(name);
    ASSERT_NE(at, std::string::npos) << metrics.body;
    EXPECT_GT(std::stoll(metrics.body.substr(at + name.size())), 2000) << metrics.body;
    EXPECT_TRUE(relay.Stop());
}

}  // namespace
