#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/demo_source.h"
#include "capture/video_capture.h"
#include "capture_test_support.h"
#include "fake_v4l2.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A temporary folder with frame files in it.
class FrameFolder {
  public:
    // Frame i is filled with the byte i + 1; extraBytes of a further frame follow.
    std::string WriteFrames(const std::string& name, uint32_t frameBytes, int frames,
                            uint32_t extraBytes = 0) {
        const fs::path file = path / name;
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < frames; ++i) {
            const std::string frame(frameBytes, static_cast<char>(i + 1));
            out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
        }
        const std::string part(extraBytes, static_cast<char>(0x77));
        out.write(part.data(), static_cast<std::streamsize>(part.size()));
        return file.string();
    }

    TempFolder folder;
    fs::path path = folder.path();
};

struct FileRig {
    std::shared_ptr<FakeCaptureClock> clock = std::make_shared<FakeCaptureClock>();
    std::vector<std::string> infoLines;
    MessageLog messages;

    std::unique_ptr<VideoCapture> Make(const std::string& source) {
        CaptureOptions options;
        options.source = source;
        options.clock = clock;
        options.listDevices = [] { return std::vector<std::string>{}; };
        options.infoSink = [this](const std::string& line) { infoLines.push_back(line); };
        auto capture = std::make_unique<VideoCapture>(std::move(options));
        capture->SetMessageSink(messages.Sink());
        return capture;
    }
};

// The first byte of each delivered frame, for frames that must be filled with one value.
std::vector<int> FrameValues(RecordingOwner& owner) {
    std::vector<int> values;
    for (const auto& frame : owner.frames) {
        const bool uniform =
            std::all_of(frame.begin(), frame.end(), [&](uint8_t b) { return b == frame[0]; });
        values.push_back(uniform ? frame[0] : -1);
    }
    return values;
}

TEST(FileSource, BothFormatsLoopAndSkipAPartFrame) {
    struct Case {
        const char* name;
        uint32_t frameBytes;
        int frames;
        uint32_t extraBytes;
        bool yuy2;
    };
    for (const Case& test : std::vector<Case>{{"frames.yuy2", kFrameYuy2Bytes, 3, 0, true},
                                              {"frames.bgr", kFrameBgrBytes, 3, 0, false},
                                              {"part.yuy2", kFrameYuy2Bytes, 2, 20000, true},
                                              {"part.bgr", kFrameBgrBytes, 2, 76031, false}}) {
        SCOPED_TRACE(test.name);
        FrameFolder folder;
        const std::string path =
            folder.WriteFrames(test.name, test.frameBytes, test.frames, test.extraBytes);
        FileRig rig;
        auto capture = rig.Make("file:" + path);
        RecordingOwner owner(rig.clock, 7);
        capture->SetOwner(&owner);
        ASSERT_EQ(capture->Open(), 1);
        EXPECT_TRUE(rig.messages.texts.empty());
        ASSERT_EQ(rig.infoLines.size(), 1u);
        EXPECT_NE(rig.infoLines[0].find(path), std::string::npos);

        const FrameHeader& header = capture->videoFormat();
        EXPECT_EQ(header.IsYuy2(), test.yuy2);
        EXPECT_EQ(header.bitCount, test.yuy2 ? 16 : 24);
        EXPECT_EQ(header.BottomUp(), !test.yuy2);  // .bgr files hold bottom-up rows
        EXPECT_EQ(std::abs(header.height), 144);

        ASSERT_EQ(capture->Start(), 1);
        ASSERT_TRUE(owner.WaitForFrames(7));
        capture->Stop();
        std::vector<int> expected;
        for (int i = 0; i < 7; ++i) {
            expected.push_back(i % test.frames + 1);
        }
        EXPECT_EQ(FrameValues(owner), expected);
        for (size_t i = 0; i < owner.lengths.size(); ++i) {
            EXPECT_EQ(owner.lengths[i], test.frameBytes);
        }
        for (size_t i = 1; i < 7; ++i) {
            EXPECT_EQ(owner.times[i] - owner.times[i - 1], 200000) << "frame " << i;
        }
    }
}

TEST(FileSource, UnusableFilesAreNoDeviceAndTheLogSaysWhy) {
    FrameFolder folder;
    const std::string shortFile = folder.WriteFrames("short.yuy2", 50687, 1);
    const std::string emptyFile = folder.WriteFrames("empty.bgr", 0, 0);
    const std::string unknownKind = folder.WriteFrames("frames.rgb", kFrameBgrBytes, 2);
    fs::create_directories(folder.path / "folder.yuy2");
    const struct {
        std::string path;
        std::string logged;
    } cases[] = {
        {(folder.path / "missing.yuy2").string(), "cannot be opened: No such file or directory"},
        {shortFile, "holds 50687 bytes, less than one frame of 50688"},
        {emptyFile, "holds 0 bytes, less than one frame of 76032"},
        {unknownKind, "is of no known kind: its name must end in .yuy2 or .bgr"},
        {(folder.path / "folder.yuy2").string(), "is not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        FileRig rig;
        auto capture = rig.Make("file:" + c.path);
        EXPECT_EQ(capture->Open(), 0);
        EXPECT_EQ(rig.messages.texts, std::vector<std::string>{kNoCaptureDeviceText});
        EXPECT_EQ(log.Matching({"error capture: camera file '" + c.path + "' " + c.logged}).size(),
                  1u)
            << log.Text();
        EXPECT_EQ(capture->Start(), 0);
        capture->Stop();
        capture->Stop();
    }
}

TEST(FileSource, NoFrameAfterStop) {
    FrameFolder folder;
    const std::string path = folder.WriteFrames("frames.yuy2", kFrameYuy2Bytes, 2);
    FileRig rig;
    auto capture = rig.Make("file:" + path);
    RecordingOwner owner(rig.clock, 0);
    capture->SetOwner(&owner);
    ASSERT_EQ(capture->Open(), 1);
    ASSERT_EQ(capture->Start(), 1);
    ASSERT_TRUE(owner.WaitForFrames(100));
    capture->Stop();
    owner.stopReturned = true;
    const size_t count = owner.Count();
    capture->Stop();
    EXPECT_EQ(owner.Count(), count);
    EXPECT_EQ(owner.callsAfterStop, 0);
}

// The pause between file and demo frames is a sleep on the clock; a stop must end it at once
// rather than after the deadline (a minute here, so a sleep that ignores the stop fails).
TEST(SteadyCaptureClock, StopEndsASleep) {
    SteadyCaptureClock clock;
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    EXPECT_FALSE(clock.SleepUntil(clock.NowUs() + 60 * 1000000LL, stop.get_token()));
    stopper.join();
    EXPECT_FALSE(clock.SleepUntil(clock.NowUs() + 60 * 1000000LL, stop.get_token()))
        << "a token already stopped ends the sleep at once";
    EXPECT_TRUE(clock.SleepUntil(clock.NowUs() + 1000, std::stop_source().get_token()));
}

// The clock keeps one wake-up for all its sleeps: the stop of an earlier run must not cut the
// sleeps of the next one short, and each sleep lasts until its deadline.
TEST(SteadyCaptureClock, SleepsToTheDeadlineAgainAfterAnEarlierRunWasStopped) {
    SteadyCaptureClock clock;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        std::stop_source stop;
        for (int sleep = 0; sleep < 3; ++sleep) {
            const int64_t deadline = clock.NowUs() + 5000;
            EXPECT_TRUE(clock.SleepUntil(deadline, stop.get_token()));
            EXPECT_GE(clock.NowUs(), deadline);
        }
        stop.request_stop();
        EXPECT_FALSE(clock.SleepUntil(clock.NowUs() + 60 * 1000000LL, stop.get_token()));
    }
}

TEST(DemoScene, SuddenChangesNowAndThenOtherwiseCalm) {
    std::vector<uint8_t> previous(kFrameYuy2Bytes);
    std::vector<uint8_t> current(kFrameYuy2Bytes);
    DemoScene::Render(0, previous.data());
    int changes = 0;
    for (uint64_t index = 1; index < 500; ++index) {
        DemoScene::Render(index, current.data());
        const double difference =
            MeanByteDifference(previous.data(), current.data(), kFrameYuy2Bytes);
        if (DemoScene::IsChangeFrame(index)) {
            ++changes;
            EXPECT_GT(difference, 12.0) << "frame " << index;
        } else {
            EXPECT_LT(difference, 3.0) << "frame " << index;
        }
        // Not a still picture either.
        EXPECT_GT(difference, 0.2) << "frame " << index;
        std::swap(previous, current);
    }
    EXPECT_GE(changes, 3);
    EXPECT_TRUE(DemoScene::IsChangeFrame(DemoScene::kFirstChangeFrame));
    EXPECT_GE(DemoScene::kFirstChangeFrame, 36u);  // after the seven-second warm-up
    EXPECT_LE(DemoScene::kFirstChangeFrame, 100u);
}

TEST(DemoSource, DeliversYuy2FramesFivePerSecond) {
    FileRig rig;
    auto capture = rig.Make("demo");
    RecordingOwner owner(rig.clock, 60);
    capture->SetOwner(&owner);
    ASSERT_EQ(capture->Open(), 1);
    EXPECT_TRUE(capture->videoFormat().IsYuy2());
    EXPECT_FALSE(capture->videoFormat().BottomUp());
    ASSERT_EQ(capture->Start(), 1);
    ASSERT_TRUE(owner.WaitForFrames(60));
    capture->Stop();
    std::vector<uint8_t> expected(kFrameYuy2Bytes);
    for (size_t i = 0; i < 60; ++i) {
        ASSERT_EQ(owner.lengths[i], kFrameYuy2Bytes);
        DemoScene::Render(i, expected.data());
        EXPECT_EQ(owner.frames[i], expected) << "frame " << i;
        if (i > 0) {
            EXPECT_EQ(owner.times[i] - owner.times[i - 1], 200000);
        }
    }
}

}  // namespace
