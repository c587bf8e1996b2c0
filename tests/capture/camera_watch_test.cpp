// The capture thread watching its camera, against fake V4L2 nodes on a clock of the test's
// own: a camera that stalls or is pulled out is reported and opened anew every five seconds
// until it delivers again (also as another node), and a picture that stays the same or black
// for a minute is reported once and cleared when it lives again.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "capture/frame_source.h"
#include "capture/picture_watch.h"
#include "capture/video_capture.h"
#include "capture_test_support.h"
#include "fake_rig.h"
#include "fake_v4l2.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kBgr = V4L2_PIX_FMT_BGR24;
const std::vector<std::pair<uint32_t, uint32_t>> kSizes = {{176, 144}, {640, 480}};

using Health = std::vector<CameraHealth>;

// A running capture of the rig's cameras with a recording owner.
struct WatchedCapture {
    explicit WatchedCapture(FakeRig& rig, const std::string& source = "", int width = kFrameWidth,
                            int height = kFrameHeight, int rate = 5)
        : owner(rig.clock, 0), capture(rig.Make(source, width, height, rate)) {
        capture->SetOwner(&owner);
    }
    ~WatchedCapture() { Stop(); }
    bool Start() { return capture->Open() && capture->Start(); }
    void Stop() {
        capture->Stop();
        owner.stopReturned = true;
    }
    // When the health changed for the index-th time, and how long after the last frame
    // before it.
    int64_t SilenceBefore(size_t index) {
        std::lock_guard lock(owner.mutex);
        const size_t frames = owner.framesAtHealth.at(index);
        return frames == 0 ? -1 : owner.healthTimes.at(index) - owner.times.at(frames - 1);
    }

    RecordingOwner owner;
    std::unique_ptr<VideoCapture> capture;
};

TEST(CameraWatch, AStalledCameraIsReportedAndOpenedAnewEveryFiveSeconds) {
    LogCapture log;
    FakeRig rig;
    auto camera = rig.AddCamera("/dev/video0", {{kYuyv, kSizes}}, kYuyv, 176, 144);
    camera->frameLimit = 60;  // two seconds, then nothing, not even an error
    camera->quietWaitsTimeOut = true;
    WatchedCapture watched(rig);
    ASSERT_TRUE(watched.Start());
    ASSERT_TRUE(watched.owner.WaitForHealthChanges(1));
    EXPECT_EQ(watched.owner.HealthChanges(), Health{CameraHealth::NoPicture});
    EXPECT_GE(watched.SilenceBefore(0), kNoPictureLimitUs);
    EXPECT_LT(watched.SilenceBefore(0), kNoPictureLimitUs + 1000000);
    ASSERT_TRUE(camera->WaitUntilOpened(4));

    camera->Change([](FakeCamera& c) { c.frameLimit = UINT64_MAX; });
    ASSERT_TRUE(watched.owner.WaitForHealthChanges(2));
    const size_t framesAtRecovery = watched.owner.Count();
    ASSERT_TRUE(watched.owner.WaitForFrames(framesAtRecovery + 5));
    watched.Stop();
    EXPECT_EQ(watched.owner.HealthChanges(),
              (Health{CameraHealth::NoPicture, CameraHealth::Healthy}));
    EXPECT_EQ(watched.owner.callsAfterStop, 0);

    std::lock_guard lock(camera->mutex);
    // The first open is the start; from the first open anew on, one every five seconds.
    for (size_t i = 2; i < camera->openTimesUs.size(); ++i) {
        const int64_t gap = camera->openTimesUs[i] - camera->openTimesUs[i - 1];
        EXPECT_GE(gap, kReopenIntervalUs) << "open " << i;
        EXPECT_LT(gap, kReopenIntervalUs + 1000000) << "open " << i;
    }
    EXPECT_EQ(camera->opens, camera->closes);
    // The silence is told once, however often the quiet camera is opened anew.
    EXPECT_EQ(log.Matching({"warning capture: /dev/video0 delivered no picture for 5 s"}).size(),
              1u)
        << log.Text();
    EXPECT_EQ(log.Matching({"warning capture: no picture for 5 s"}).size(), 1u);
    EXPECT_EQ(log.Matching({"info capture: /dev/video0", "live picture again"}).size(), 1u);
}

// Pulled out, the camera answers ENODEV; plugged in again it may come back as another node,
// and as another model: its frames are turned into the form the first camera delivered.
TEST(CameraWatch, AnUnpluggedCameraIsFoundAgainAsAnotherNode) {
    LogCapture log;
    FakeRig rig;
    rig.AddCamera("/dev/video0", {{kYuyv, kSizes}}, kYuyv, 176, 144);
    WatchedCapture watched(rig);
    ASSERT_TRUE(watched.Start());
    ASSERT_TRUE(watched.owner.WaitForFrames(10));

    rig.Unplug("/dev/video0");
    ASSERT_TRUE(watched.owner.WaitForHealthChanges(1));
    EXPECT_GE(watched.SilenceBefore(0), kNoPictureLimitUs);
    // A few attempts find nothing plugged in.
    ASSERT_TRUE(rig.WaitForListings(rig.Listings() + 3));
    auto replacement = rig.NewCamera({{kBgr, kSizes}}, kBgr, 176, 144);
    rig.Plug("/dev/video1", replacement);
    ASSERT_TRUE(watched.owner.WaitForHealthChanges(2));
    const size_t framesAtRecovery = watched.owner.Count();
    ASSERT_TRUE(watched.owner.WaitForFrames(framesAtRecovery + 5));
    watched.Stop();

    EXPECT_EQ(watched.owner.HealthChanges(),
              (Health{CameraHealth::NoPicture, CameraHealth::Healthy}));
    {
        std::lock_guard lock(watched.owner.mutex);
        for (size_t i = 0; i < watched.owner.lengths.size(); ++i) {
            EXPECT_EQ(watched.owner.lengths[i], kFrameYuy2Bytes) << "frame " << i;
        }
    }
    // Whichever call it was busy with, the camera answers ENODEV and the log says so.
    EXPECT_EQ(log.Matching({"warning capture: /dev/video0", ": No such device"}).size(), 1u)
        << log.Text();
    // Retried many times while nothing was plugged in, told once.
    EXPECT_EQ(log.Matching({"cannot be opened anew yet: no V4L2 capture device"}).size(), 1u)
        << log.Text();
    EXPECT_EQ(log.Matching({"opened anew: /dev/video1", "converted to YUY2"}).size(), 1u)
        << log.Text();
}

// The camera plugged in again may be a smaller one: its frames are fitted to the full size the
// capture began with, so everything that keeps full frames keeps their size.
TEST(CameraWatch, ACameraOpenedAnewKeepsTheFullSizeOfTheFirst) {
    FakeRig rig;
    rig.AddCamera("/dev/video0", {{kYuyv, kSizes}}, kYuyv, 640, 480);
    WatchedCapture watched(rig, "", 640, 480, 15);
    ASSERT_TRUE(watched.Start());
    ASSERT_TRUE(watched.owner.WaitForFrames(10));
    rig.Unplug("/dev/video0");
    ASSERT_TRUE(watched.owner.WaitForHealthChanges(1));
    rig.Plug("/dev/video1", rig.NewCamera({{kBgr, {{320, 240}}}}, kBgr, 320, 240));
    ASSERT_TRUE(watched.owner.WaitForHealthChanges(2));
    const size_t framesAtRecovery = watched.owner.Count();
    ASSERT_TRUE(watched.owner.WaitForFrames(framesAtRecovery + 5));
    watched.Stop();
    std::lock_guard lock(watched.owner.mutex);
    for (size_t i = 0; i < watched.owner.fullShapes.size(); ++i) {
        const FullFrame& full = watched.owner.fullShapes[i];
        EXPECT_EQ(full.width, 640) << "frame " << i;
        EXPECT_EQ(full.height, 480) << "frame " << i;
        // YUYV as the first camera gave it, then the second's BGR fitted into YUY2.
        EXPECT_EQ(full.layout, PixelLayout::Yuy2) << "frame " << i;
        EXPECT_EQ(watched.owner.lengths[i], kFrameYuy2Bytes) << "frame " << i;
    }
}

// A camera named by its node is only ever opened there again.
TEST(CameraWatch, ANamedNodeIsTheOnlyOneOpenedAnew) {
    FakeRig rig;
    rig.AddCamera("/dev/video0", {{kYuyv, kSizes}}, kYuyv, 176, 144);
    WatchedCapture watched(rig, "/dev/video0");
    ASSERT_TRUE(watched.Start());
    ASSERT_TRUE(watched.owner.WaitForFrames(10));
    auto other = rig.NewCamera({{kYuyv, kSizes}}, kYuyv, 176, 144);
    rig.Plug("/dev/video1", other);
    rig.Unplug("/dev/video0");
    ASSERT_TRUE(watched.owner.WaitForHealthChanges(1));

    auto again = rig.NewCamera({{kYuyv, kSizes}}, kYuyv, 176, 144);
    rig.Plug("/dev/video0", again);
    ASSERT_TRUE(watched.owner.WaitForHealthChanges(2));
    watched.Stop();
    EXPECT_EQ(watched.owner.HealthChanges(),
              (Health{CameraHealth::NoPicture, CameraHealth::Healthy}));
    std::lock_guard lock(other->mutex);
    EXPECT_EQ(other->opens, 0);
}

// Stop ends the watch in every state: while the camera is away the thread waits for the next
// attempt, and that wait ends at once.
TEST(CameraWatch, StopEndsTheWaitForACameraThatIsAway) {
    FakeRig rig;
    rig.AddCamera("/dev/video0", {{kYuyv, kSizes}}, kYuyv, 176, 144);
    auto clock = std::make_shared<SteadyCaptureClock>();
    CaptureOptions options;
    options.clock = clock;
    options.makeDevice = [&rig] {
        std::lock_guard lock(rig.plugLock);
        return std::make_unique<FakeV4l2Device>(rig.cameras);
    };
    options.listDevices = [&rig] {
        std::lock_guard lock(rig.plugLock);
        return rig.nodes;
    };
    options.infoSink = [](const std::string&) {};
    VideoCapture capture(std::move(options));
    RecordingOwner owner;
    capture.SetOwner(&owner);
    ASSERT_TRUE(capture.Open());
    ASSERT_TRUE(capture.Start());
    ASSERT_TRUE(owner.WaitForFrames(2));
    rig.Unplug("/dev/video0");
    // The thread now waits for the fifth second without a picture, on the real clock.
    const auto started = std::chrono::steady_clock::now();
    capture.Stop();
    owner.stopReturned = true;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(owner.callsAfterStop, 0);
    EXPECT_TRUE(owner.HealthChanges().empty());
}

struct StillCase {
    const char* name;
    uint32_t fourcc;
    // The picture while the camera is ill; frame index given.
    std::function<void(uint64_t index, uint8_t* data, size_t capacity)> ill;
    // The health reported after a minute of it; Healthy: nothing is reported.
    CameraHealth reported;
};

// A level with a little sensor noise that differs from frame to frame.
void Fill(uint8_t* data, size_t capacity, uint8_t level, uint64_t index, int noise) {
    for (size_t i = 0; i < capacity; ++i) {
        const uint64_t hash = (i * 2654435761u) ^ (index * 40503u + 977u);
        data[i] = static_cast<uint8_t>(level + ((hash >> 7) % static_cast<uint64_t>(noise + 1)));
    }
}

TEST(CameraWatch, AStillOrBlackPictureIsReportedOnceAndClearedWhenItLivesAgain) {
    const std::vector<StillCase> cases = {
        {"frozen driver", kYuyv,
         [](uint64_t, uint8_t* data, size_t capacity) { std::memset(data, 120, capacity); },
         CameraHealth::Frozen},
        {"covered lens", kYuyv,
         [](uint64_t index, uint8_t* data, size_t capacity) { Fill(data, capacity, 3, index, 4); },
         CameraHealth::Dark},
        {"covered lens, 24-bit", kBgr,
         [](uint64_t index, uint8_t* data, size_t capacity) { Fill(data, capacity, 2, index, 5); },
         CameraHealth::Dark},
        {"black and frozen", kYuyv,
         [](uint64_t, uint8_t* data, size_t capacity) { std::memset(data, 0, capacity); },
         CameraHealth::Frozen},
        {"a dim room", kYuyv,
         [](uint64_t index, uint8_t* data, size_t capacity) { Fill(data, capacity, 12, index, 2); },
         CameraHealth::Healthy},
    };
    for (const StillCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeRig rig;
        auto camera = rig.AddCamera("/dev/video0", {{c.fourcc, kSizes}}, c.fourcc, 176, 144);
        std::atomic<bool> ill{true};
        camera->fill = [&](uint64_t index, uint8_t* data, size_t capacity) -> uint32_t {
            if (ill.load()) {
                c.ill(index, data, capacity);
            } else {
                FillPattern(index, data, capacity);
            }
            return static_cast<uint32_t>(capacity);
        };
        WatchedCapture watched(rig);
        ASSERT_TRUE(watched.Start());
        // Seventy seconds of the picture (five frames a second are handed on).
        ASSERT_TRUE(watched.owner.WaitForFrames(350));
        ill = false;
        const size_t framesAtRecovery = watched.owner.Count();
        ASSERT_TRUE(watched.owner.WaitForFrames(framesAtRecovery + 10));
        watched.Stop();

        if (c.reported == CameraHealth::Healthy) {
            EXPECT_TRUE(watched.owner.HealthChanges().empty());
            continue;
        }
        ASSERT_EQ(watched.owner.HealthChanges(), (Health{c.reported, CameraHealth::Healthy}));
        std::lock_guard lock(watched.owner.mutex);
        // Reported at the frame a minute after the first one of the kind (the first frame).
        const int64_t reportedAfter = watched.owner.healthTimes[0] - watched.owner.times[0];
        EXPECT_GE(reportedAfter, kStillPictureLimitUs);
        EXPECT_LE(reportedAfter, kStillPictureLimitUs + 200000);
        EXPECT_GE(watched.owner.framesAtHealth[1], framesAtRecovery - 1);
        EXPECT_EQ(log.Matching({"warning capture: the picture of /dev/video0"}).size(), 1u)
            << log.Text();
    }
}

TEST(PictureWatch, BrightnessOfBothFormsAndTheMinuteOfAStillPicture) {
    std::vector<uint8_t> yuy2(kFrameYuy2Bytes, 128);
    for (size_t i = 0; i < yuy2.size(); i += 2) {
        yuy2[i] = 9;  // luma
    }
    EXPECT_EQ(MeanBrightness(yuy2.data(), kFrameYuy2Bytes, true), 9);
    std::vector<uint8_t> bgr(kFrameBgrBytes);
    for (size_t i = 0; i < bgr.size(); i += 3) {
        bgr[i] = 0;        // blue
        bgr[i + 1] = 0;    // green
        bgr[i + 2] = 100;  // red weighs 0.3
    }
    EXPECT_EQ(MeanBrightness(bgr.data(), kFrameBgrBytes, false), 30);

    PictureWatch watch;
    std::vector<uint8_t> still(kFrameYuy2Bytes, 90);
    EXPECT_EQ(watch.Observe(still.data(), kFrameYuy2Bytes, true, 0), PictureState::Live);
    EXPECT_EQ(watch.Observe(still.data(), kFrameYuy2Bytes, true, kStillPictureLimitUs - 1),
              PictureState::Live);
    EXPECT_EQ(watch.Observe(still.data(), kFrameYuy2Bytes, true, kStillPictureLimitUs),
              PictureState::Frozen);
    still[kFrameYuy2Bytes - 1] = 91;  // one byte changed is a live picture
    EXPECT_EQ(watch.Observe(still.data(), kFrameYuy2Bytes, true, kStillPictureLimitUs + 1),
              PictureState::Live);
}

// The watch keeps a fingerprint of the last frame, not the frame: a frame that differs from the
// one before in a single byte, wherever it is, must not count towards a still picture.
TEST(PictureWatch, AFrameThatDiffersInOneByteIsNotStill) {
    const struct {
        const char* name;
        bool yuy2;
        uint32_t length;
        uint32_t changedByte;
    } cases[] = {
        {"first byte", true, kFrameYuy2Bytes, 0},
        {"a middle byte", true, kFrameYuy2Bytes, kFrameYuy2Bytes / 2 + 2},
        {"last byte", true, kFrameYuy2Bytes, kFrameYuy2Bytes - 1},
        {"a chroma byte", true, kFrameYuy2Bytes, 1001},
        {"first byte, BGR", false, kFrameBgrBytes, 0},
        {"a middle byte, BGR", false, kFrameBgrBytes, kFrameBgrBytes / 2 + 1},
        {"last byte, BGR", false, kFrameBgrBytes, kFrameBgrBytes - 1},
        {"last byte of an odd length", true, 1001, 1000},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<uint8_t> frame(test.length);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<uint8_t>(i * 37 + i / 352);
        }
        for (const int delta : {1, 128}) {
            PictureWatch watch;
            EXPECT_EQ(watch.Observe(frame.data(), test.length, test.yuy2, 0), PictureState::Live);
            std::vector<uint8_t> changed = frame;
            changed[test.changedByte] = static_cast<uint8_t>(changed[test.changedByte] + delta);
            // The changed frame and the original again, each a minute on: never still.
            EXPECT_EQ(watch.Observe(changed.data(), test.length, test.yuy2, kStillPictureLimitUs),
                      PictureState::Live);
            EXPECT_EQ(watch.Observe(frame.data(), test.length, test.yuy2, 2 * kStillPictureLimitUs),
                      PictureState::Live);
            EXPECT_EQ(watch.Observe(frame.data(), test.length, test.yuy2, 3 * kStillPictureLimitUs),
                      PictureState::Frozen);
        }
    }
    // The same bytes, fewer of them (zeros cut off the end): another frame.
    std::vector<uint8_t> zeros(kFrameYuy2Bytes, 0);
    PictureWatch watch;
    watch.Observe(zeros.data(), kFrameYuy2Bytes, true, 0);
    EXPECT_EQ(watch.Observe(zeros.data(), kFrameYuy2Bytes - 1, true, kStillPictureLimitUs),
              PictureState::Dark);
}

// The fingerprint's pass also yields the brightness; it must be MeanBrightness's, at any length.
TEST(PictureWatch, TheDigestHasTheMeanBrightness) {
    std::vector<uint8_t> frame(kFrameBgrBytes + 7);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<uint8_t>((i * 131) ^ (i >> 7));
    }
    for (const uint32_t length : {0u, 1u, 2u, 3u, 13u, 95u, 96u, 97u, 200u, kFrameYuy2Bytes,
                                  kFrameBgrBytes, kFrameBgrBytes + 7}) {
        for (const bool yuy2 : {true, false}) {
            SCOPED_TRACE(testing::Message() << length << (yuy2 ? " YUY2" : " BGR"));
            EXPECT_EQ(DigestFrame(frame.data(), length, yuy2).meanBrightness,
                      MeanBrightness(frame.data(), length, yuy2));
        }
    }
}

}  // namespace
