#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/demo_source.h"
#include "capture/file_source.h"
#include "capture/video_capture.h"
#include "capture_test_support.h"
#include "fake_v4l2.h"
#include "platform/errno_text.h"
#include "platform/full_frame.h"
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
    fs::path path = folder.Path();
};

struct FileRig {
    std::shared_ptr<FakeCaptureClock> clock = std::make_shared<FakeCaptureClock>();
    std::vector<std::string> infoLines;
    MessageLog messages;

    std::unique_ptr<VideoCapture> Make(const std::string& source, int width = kFrameWidth,
                                       int height = kFrameHeight, int rate = 5) {
        CaptureOptions options;
        options.source = source;
        options.captureWidth = width;
        options.captureHeight = height;
        options.captureRate = rate;
        options.clock = clock;
        options.wallClockUs = [clock = clock] { return 1780000000000000 + clock->NowUs(); };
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

        const FrameHeader& header = capture->VideoFormat();
        EXPECT_EQ(header.IsYuy2(), test.yuy2);
        EXPECT_EQ(header.bitCount, test.yuy2 ? 16 : 24);
        EXPECT_EQ(header.BottomUp(), !test.yuy2);  // .bgr files hold bottom-up rows
        EXPECT_EQ(std::abs(header.height), 144);

        ASSERT_EQ(capture->Start(), 1);
        ASSERT_TRUE(owner.WaitForFrames(7));
        capture->Stop();
        std::vector<int> expected;
        expected.reserve(7);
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

// "@WIDTHxHEIGHT" after the name: frames of that size, straight from the file at the capture
// rate to the full-frame sink, every third (at 15 a second) with its 176 x 144 frame to the
// owner. A file larger than the capture size is fitted into it.
TEST(FileSource, ASizeAfterTheNameGivesFramesOfThatSizeAtTheCaptureRate) {
    struct Case {
        const char* name;
        int captureWidth;
        int captureHeight;
        PixelLayout layout;
        int fullWidth;
        int fullHeight;
    };
    for (const Case& test :
         std::vector<Case>{{"frames.yuy2", 640, 480, PixelLayout::Yuy2, 320, 240},
                           {"frames.bgr", 640, 480, PixelLayout::Bgr24, 320, 240},
                           {"frames.yuy2", 176, 144, PixelLayout::Yuy2, 176, 132}}) {
        SCOPED_TRACE(std::string(test.name) + " at " + std::to_string(test.captureWidth));
        const bool yuy2 = test.layout == PixelLayout::Yuy2;
        const uint32_t frameBytes = 320 * 240 * (yuy2 ? 2 : 3);
        FrameFolder folder;
        const std::string path = folder.WriteFrames(test.name, frameBytes, 4);
        FileRig rig;
        auto capture =
            rig.Make("file:" + path + "@320x240", test.captureWidth, test.captureHeight, 15);
        RecordingOwner owner(rig.clock, 6);
        RecordingSink sink;
        capture->SetOwner(&owner);
        capture->SetFullFrameSink(&sink);
        ASSERT_EQ(capture->Open(), 1);
        EXPECT_EQ(capture->FullWidth(), test.fullWidth);
        EXPECT_EQ(capture->FullHeight(), test.fullHeight);
        EXPECT_TRUE(capture->VideoFormat().IsYuy2()) << "made of the frames";
        ASSERT_EQ(rig.infoLines.size(), 1u);
        EXPECT_NE(rig.infoLines[0].find("320x240 at 15/s"), std::string::npos) << rig.infoLines[0];
        ASSERT_EQ(capture->Start(), 1);
        ASSERT_TRUE(owner.WaitForFrames(6));
        capture->Stop();

        ASSERT_GE(sink.Count(), 16u);
        for (size_t i = 1; i < sink.frames.size(); ++i) {
            EXPECT_EQ(sink.frames[i].captureTimeUs - sink.frames[i - 1].captureTimeUs, 66666);
        }
        for (size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            // Frames 0, 3, 6, ... of the four in the file, each filled with its number + 1.
            const int value = static_cast<int>(i * 3 % 4) + 1;
            const FullFrame& full = owner.fullShapes[i];
            EXPECT_EQ(full.width, test.fullWidth);
            EXPECT_EQ(full.height, test.fullHeight);
            if (test.fullWidth == 320) {
                EXPECT_EQ(full.layout, test.layout);
                EXPECT_EQ(full.bottomUp, !yuy2);
                EXPECT_EQ(owner.fullFrames[i], std::vector<uint8_t>(frameBytes, value));
            }
            EXPECT_EQ(owner.frames[i].size(), kFrameYuy2Bytes);
            // Grey BGR in studio levels.
            EXPECT_NEAR(MeanLuma(owner.frames[i], 0, 176, 0, 144), yuy2 ? value : 16 + value * 0.86,
                        1);
        }
    }
}

TEST(FileSource, AFrameSizeThatCannotBeIsNoDevice) {
    FrameFolder folder;
    const std::string yuy2 = folder.WriteFrames("frames.yuy2", 641 * 480 * 2, 1);
    const std::string named = folder.WriteFrames("at@home.yuy2", kFrameYuy2Bytes, 1);
    const struct {
        std::string source;
        std::string logged;
    } cases[] = {
        {yuy2 + "@641x480", "camera file '" + yuy2 + "': YUY2 frames have an even width, not 641"},
        {yuy2 + "@99999x10", "camera file '" + yuy2 + "@99999x10': '99999x10' is no frame size"},
        {yuy2 + "@1x480", "camera file '" + yuy2 + "@1x480': '1x480' is no frame size"},
        {yuy2 + "@640x480", "holds 615360 bytes, less than one frame of 614400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        LogCapture log;
        FileRig rig;
        auto capture = rig.Make("file:" + c.source, 640, 480, 15);
        if (c.logged.find("holds") != std::string::npos) {
            // A frame's worth and more: the size is fine, the part frame at the end is skipped.
            EXPECT_EQ(capture->Open(), 1);
            continue;
        }
        EXPECT_EQ(capture->Open(), 0);
        EXPECT_EQ(log.Matching({"error capture: " + c.logged}).size(), 1u) << log.Text();
    }
    // An '@' that is no size belongs to the name.
    FileRig rig;
    auto capture = rig.Make("file:" + named, 640, 480, 15);
    EXPECT_EQ(capture->Open(), 1);
    EXPECT_EQ(capture->FullWidth(), kFrameWidth);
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

// Changes the frame file when a given number of frames has arrived: before the frame is
// copied (the file changes while the frame is read) or after it.
class FileChangingOwner : public RecordingOwner {
  public:
    using RecordingOwner::RecordingOwner;
    void OnFrame(const uint8_t* data, uint32_t length, const FullFrame& full) override {
        const bool due = Count() + 1 == changeAtFrame;
        if (due && changeBeforeCopy) {
            change();
        }
        RecordingOwner::OnFrame(data, length, full);
        if (due && !changeBeforeCopy) {
            change();
        }
    }

    size_t changeAtFrame = 0;
    bool changeBeforeCopy = false;
    std::function<void()> change;
};

void ResizeFile(const std::string& path, off_t bytes) {
    ASSERT_EQ(::truncate(path.c_str(), bytes), 0) << ErrnoText(errno);
}

// Frames come straight from the mapped file; a file that shrinks or grows while it plays must
// neither crash the program (a read of a mapped page cut off the file raises SIGBUS) nor
// deliver what is no longer there.
TEST(FileSource, FollowsAFileThatShrinksOrGrowsWhilePlaying) {
    const uint32_t frameBytes = kFrameYuy2Bytes;
    struct Case {
        const char* name;
        int frames;
        size_t changeAtFrame;
        bool changeBeforeCopy;
        // Bytes the file is cut to, or -1: a frame of 3s is appended.
        off_t newSize;
        std::vector<int> expected;  // the first byte of the frames delivered
        bool streamEnds;
    };
    const Case cases[] = {
        {"cut to nothing between frames", 3, 2, false, 0, {1, 2}, true},
        // The frame being copied loses its pages: they read as zeros, nothing crashes.
        {"cut to nothing while a frame is read", 3, 2, true, 0, {1, 0}, true},
        {"cut to less than a frame", 3, 1, false, frameBytes - 1, {1}, true},
        {"cut to one frame and a part", 3, 2, false, frameBytes + 5000, {1, 2, 1, 1, 1}, false},
        {"grows by a frame", 2, 2, false, -1, {1, 2, 3, 1, 2, 3}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        LogCapture log;
        FrameFolder folder;
        const std::string path = folder.WriteFrames("frames.yuy2", frameBytes, test.frames);
        FileRig rig;
        auto capture = rig.Make("file:" + path);
        FileChangingOwner owner(rig.clock);
        owner.changeAtFrame = test.changeAtFrame;
        owner.changeBeforeCopy = test.changeBeforeCopy;
        owner.change = [&] {
            if (test.newSize >= 0) {
                ResizeFile(path, test.newSize);
            } else {
                std::ofstream(path, std::ios::binary | std::ios::app)
                    << std::string(frameBytes, '\3');
            }
        };
        capture->SetOwner(&owner);
        ASSERT_EQ(capture->Open(), 1);
        ASSERT_EQ(capture->Start(), 1);
        if (test.streamEnds) {
            ASSERT_TRUE(owner.WaitForHealthChanges(1));
            EXPECT_EQ(owner.HealthChanges(), std::vector<CameraHealth>{CameraHealth::NoPicture});
            EXPECT_EQ(FrameValues(owner), test.expected);
            EXPECT_EQ(log.Matching({"camera file '" + path + "' can no longer be read"}).size(), 1u)
                << log.Text();
            // The whole file again: the camera is opened anew and plays from the start.
            // Put in place whole: a reopen must not find it half written.
            const size_t before = owner.Count();
            fs::rename(folder.WriteFrames("new.yuy2", frameBytes, test.frames), path);
            ASSERT_TRUE(owner.WaitForFrames(before + 2));
            capture->Stop();
            // The fake clock lets frames run unpaced until the stop: enough of these dark test
            // frames may be reported as a covered lens later, which is beside the point here.
            std::vector<CameraHealth> changes = owner.HealthChanges();
            ASSERT_GE(changes.size(), 2u);
            changes.resize(2);
            EXPECT_EQ(changes,
                      (std::vector<CameraHealth>{CameraHealth::NoPicture, CameraHealth::Healthy}));
            const std::vector<int> values = FrameValues(owner);
            EXPECT_EQ(values[before], 1);
            EXPECT_EQ(values[before + 1], 2);
        } else {
            ASSERT_TRUE(owner.WaitForFrames(test.expected.size()));
            capture->Stop();
            std::vector<int> values = FrameValues(owner);
            values.resize(test.expected.size());
            EXPECT_EQ(values, test.expected);
            // The stream went on: the camera was never away (the unpaced dark test frames may
            // have been reported as a covered lens meanwhile).
            const std::vector<CameraHealth> changes = owner.HealthChanges();
            EXPECT_EQ(std::count(changes.begin(), changes.end(), CameraHealth::NoPicture), 0);
        }
    }
}

TEST(GuardedFileMapping, APageCutOffTheFileReadsAsZerosAndIsReported) {
    FrameFolder folder;
    const std::string path = folder.WriteFrames("frames.yuy2", kFrameYuy2Bytes, 2);
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.Valid());
    GuardedFileMapping mapping;
    ASSERT_EQ(mapping.Map(file.Get(), size_t{2} * kFrameYuy2Bytes), 0);
    EXPECT_EQ(mapping.Data()[2 * kFrameYuy2Bytes - 1], 2);
    EXPECT_FALSE(mapping.Lost());
    ResizeFile(path, kFrameYuy2Bytes);
    EXPECT_EQ(mapping.Data()[0], 1) << "the bytes still in the file stay";
    EXPECT_FALSE(mapping.Lost());
    EXPECT_EQ(mapping.Data()[2 * kFrameYuy2Bytes - 1], 0);
    EXPECT_TRUE(mapping.Lost());
    // Mapped anew, what the file holds now reads as such.
    ASSERT_EQ(mapping.Map(file.Get(), kFrameYuy2Bytes), 0);
    EXPECT_FALSE(mapping.Lost());
    EXPECT_EQ(mapping.Data()[kFrameYuy2Bytes - 1], 1);
    mapping.Reset();
    mapping.Reset();
    EXPECT_EQ(mapping.Data(), nullptr);
}

// The handler takes only faults in its own mappings: any other SIGBUS ends the program as
// before.
TEST(GuardedFileMappingDeathTest, OtherBusErrorsStillEndTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FrameFolder folder;
    const std::string path = folder.WriteFrames("frames.yuy2", kFrameYuy2Bytes, 2);
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.Valid());
    GuardedFileMapping guarded;  // puts the handler in place
    ASSERT_EQ(guarded.Map(file.Get(), kFrameYuy2Bytes), 0);
    EXPECT_EXIT(
        {
            void* plain =
                ::mmap(nullptr, size_t{2} * kFrameYuy2Bytes, PROT_READ, MAP_SHARED, file.Get(), 0);
            if (plain == MAP_FAILED || ::ftruncate(::open(path.c_str(), O_WRONLY), 0) != 0) {
                std::_Exit(3);
            }
            const volatile uint8_t* bytes = static_cast<const uint8_t*>(plain);
            (void)bytes[kFrameYuy2Bytes];
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGBUS), "");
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
    const DemoScene scene;
    std::vector<uint8_t> previous(kFrameYuy2Bytes);
    std::vector<uint8_t> current(kFrameYuy2Bytes);
    scene.Render(0, previous.data());
    int changes = 0;
    for (uint64_t index = 1; index < 500; ++index) {
        scene.Render(index, current.data());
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

// At a larger capture size the scene is drawn at that size and rate; its sudden changes are seen
// in the five 176 x 144 frames a second, and nothing else is.
TEST(DemoSource, DrawnAtTheCaptureSizeAndRate) {
    FileRig rig;
    auto capture = rig.Make("demo", 640, 480, 15);
    RecordingOwner owner(rig.clock, 60);
    RecordingSink sink;
    capture->SetOwner(&owner);
    capture->SetFullFrameSink(&sink);
    ASSERT_EQ(capture->Open(), 1);
    EXPECT_EQ(capture->FullWidth(), 640);
    EXPECT_EQ(capture->FullHeight(), 480);
    ASSERT_EQ(capture->Start(), 1);
    ASSERT_TRUE(owner.WaitForFrames(60));
    capture->Stop();
    ASSERT_GE(sink.Count(), 178u);
    EXPECT_EQ(sink.frames[1].captureTimeUs - sink.frames[0].captureTimeUs, 66666);
    const DemoScene scene(640, 480, 15);
    std::vector<uint8_t> drawn(scene.FrameBytes());
    scene.Render(3, drawn.data());
    EXPECT_EQ(owner.fullFrames[1], drawn) << "the owner's second frame is the scene's fourth";
    EXPECT_TRUE(DemoScene::IsChangeFrame(DemoScene::kFirstChangeFrame * 3, 15));
    for (size_t i = 1; i < 60; ++i) {
        const double difference =
            MeanByteDifference(owner.frames[i - 1].data(), owner.frames[i].data(), kFrameYuy2Bytes);
        if (i == DemoScene::kFirstChangeFrame) {
            EXPECT_GT(difference, 6.0) << "an alarm at ten seconds";
        } else {
            EXPECT_LT(difference, 3.0) << "frame " << i;
        }
    }
}

TEST(DemoSource, DeliversYuy2FramesFivePerSecond) {
    FileRig rig;
    auto capture = rig.Make("demo");
    RecordingOwner owner(rig.clock, 60);
    capture->SetOwner(&owner);
    ASSERT_EQ(capture->Open(), 1);
    EXPECT_TRUE(capture->VideoFormat().IsYuy2());
    EXPECT_FALSE(capture->VideoFormat().BottomUp());
    ASSERT_EQ(capture->Start(), 1);
    ASSERT_TRUE(owner.WaitForFrames(60));
    capture->Stop();
    const DemoScene scene;
    std::vector<uint8_t> expected(kFrameYuy2Bytes);
    for (size_t i = 0; i < 60; ++i) {
        ASSERT_EQ(owner.lengths[i], kFrameYuy2Bytes);
        scene.Render(i, expected.data());
        EXPECT_EQ(owner.frames[i], expected) << "frame " << i;
        if (i > 0) {
            EXPECT_EQ(owner.times[i] - owner.times[i - 1], 200000);
        }
    }
}

}  // namespace
