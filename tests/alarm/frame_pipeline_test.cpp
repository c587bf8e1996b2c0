/*
 * Drives the frame pipeline with synthetic frames at chosen seconds and checks motion detection,
 * the frame hand-over, the picture ring and what an alarm writes, shows and uploads. A test sets
 * the host's answers, starts the capture with or without snapshot, feeds frames at seconds counted
 * from kStart, and then reads the pipeline, the host's records and the files on disk. Many
 * recording tests share one timeline: a still frame at second 6, a change at 7 that raises the
 * alarm, ten pictures from 8 to 17, and the write-out at 18. The local time that names the folder
 * is separate from that clock and stays put unless a test changes it.
 */
#include "alarm/frame_pipeline.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alarm/record_space.h"
#include "media/jpeg_file.h"
#include "pipeline_fixture.h"
#include "support/jpeg_probe.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;

// Expected when an alarm starts with snapshot on and no mailbox configured. The comparison is
// exact, down to the space after the first comma.
const std::string kNoMailboxSnapshotText =
    "检测到画面异常变化， 没有配置邮箱无法邮件报警。正在保存图片在record目录";

// --- motion detector ---------------------------------------------------------------------

TEST_F(PipelineTest, TheFirstFrameAfterStartIsNeverCompared) {
    Start(false);
    // The reference buffer still holds zeros: comparing would see a mean of 255.
    Feed(Flat(255), 10);
    EXPECT_EQ(pipeline.AlarmActive(), 0);
    // An equal frame adds no difference, so this shows that passing the warm-up is not enough by
    // itself to raise an alarm.
    Feed(Flat(255), 11);
    EXPECT_EQ(pipeline.AlarmActive(), 0);
    Feed(Flat(0), 12);
    EXPECT_EQ(pipeline.AlarmActive(), 1) << "the second frame is compared with the first";

    // A new start takes the next frame as reference again, whatever the old one was.
    Start(false);
    EXPECT_EQ(pipeline.AlarmActive(), 0);
    Feed(Flat(255), 10);
    EXPECT_EQ(pipeline.AlarmActive(), 0);
}

TEST_F(PipelineTest, NoAlarmDuringTheFirstSevenSeconds) {
    struct Case {
        int64_t second;
        int32_t alarm;
    };
    // The bound is inclusive: a change six seconds after the start is ignored, one at seven raises
    // the alarm. Each case starts the capture again, so none inherits the alarm of the case
    // before.
    for (Case c : {Case{0, 0}, Case{3, 0}, Case{6, 0}, Case{7, 1}, Case{30, 1}}) {
        SCOPED_TRACE(testing::Message() << "change at second " << c.second);
        Start(false);
        Feed(Flat(0), 0);
        Feed(Flat(255), c.second);
        EXPECT_EQ(pipeline.AlarmActive(), c.alarm);
    }
}

// A camera opened anew after it was away shows another picture than the last one before:
// that is no change of the scene. Its first frame is the new reference, and the warm-up runs
// again from then.
TEST_F(PipelineTest, AfterTheCameraWasAwayItsFirstFrameIsNoAlarmAndTheWarmUpRunsAgain) {
    struct Case {
        int64_t second;  // of a change after the camera came back at second 40
        int32_t alarm;
    };
    for (Case c : {Case{40, 0}, Case{46, 0}, Case{47, 1}}) {
        SCOPED_TRACE(testing::Message() << "change at second " << c.second);
        Start(false);
        Feed(Flat(0), 0);
        Feed(Flat(0), 30);
        // The clock stands at 40 when the restart is called, and the seven seconds count from
        // there: a change at 46 is six seconds on and ignored, one at 47 is seven on and raises
        // the alarm.
        clock.now = kStart + 40;
        pipeline.RestartAfterCameraGap();
        Feed(Flat(200), 40);  // the camera's first picture, nothing like the last one
        EXPECT_EQ(pipeline.AlarmActive(), 0);
        Feed(Flat(0), c.second);
        EXPECT_EQ(pipeline.AlarmActive(), c.alarm);
    }
}

TEST_F(PipelineTest, AMeanOfSixPerByteAlarmsAndJustBelowDoesNot) {
    struct Case {
        const char* name;
        size_t length;
        // Byte i of the changed frame given the reference value 100.
        uint8_t (*changed)(size_t i, size_t length);
        int32_t alarm;
    };
    // The alarm needs a summed difference of at least six times the frame length. For 76032 bytes
    // that is 456192, and one byte changed by 5 instead of 6 gives 456191, which is too little.
    // The case of -6 shows that differences count without their sign. In the last case the weaker
    // byte, at index 7, is a chroma byte, so chroma counts as well as luma.
    const Case cases[] = {
        {"every byte +6", kFrameBgrBytes, [](size_t, size_t) -> uint8_t { return 106; }, 1},
        {"every byte -6", kFrameBgrBytes, [](size_t, size_t) -> uint8_t { return 94; }, 1},
        {"one byte short of 6.0", kFrameBgrBytes,
         [](size_t i, size_t) -> uint8_t { return i == 0 ? 105 : 106; }, 0},
        {"mean 5.99", kFrameBgrBytes,
         [](size_t i, size_t n) -> uint8_t { return i < n * 99 / 100 ? 106 : 105; }, 0},
        {"YUY2 every byte +6", kFrameYuy2Bytes, [](size_t, size_t) -> uint8_t { return 106; }, 1},
        {"YUY2 one byte short", kFrameYuy2Bytes,
         [](size_t i, size_t) -> uint8_t { return i == 7 ? 105 : 106; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> frame(c.length);
        for (size_t i = 0; i < c.length; ++i) {
            frame[i] = c.changed(i, c.length);
        }
        Start(false);
        // The first frame only sets the reference. The changed one comes at second 8, past the
        // warm-up, so the mean alone decides the result.
        Feed(Flat(100, c.length), 7);
        Feed(frame, 8);
        EXPECT_EQ(pipeline.AlarmActive(), c.alarm);
    }
}

TEST_F(PipelineTest, FullyChangedBytesCountByTheirDifference) {
    // 1789 x 255 = 456195 reaches 6 x 76032 = 456192; 1788 x 255 falls short.
    std::vector<uint8_t> reference(kFrameBgrBytes, 0);
    for (size_t changed : {size_t{1788}, size_t{1789}}) {
        SCOPED_TRACE(changed);
        std::vector<uint8_t> frame(kFrameBgrBytes, 0);
        for (size_t i = 0; i < changed; ++i) {
            // A stride of 41 spreads the changed bytes over the frame and over all three colour
            // channels. The highest index is 1788 x 41 = 73308, still inside the 76032 bytes.
            frame[i * 41] = 255;
        }
        Start(false);
        Feed(reference, 7);
        Feed(frame, 8);
        EXPECT_EQ(pipeline.AlarmActive(), changed == 1789 ? 1 : 0);
    }
}

TEST_F(PipelineTest, AnEmptyFrameNeverDetectsMotion) {
    const uint8_t byte = 0;
    Start(false);
    // The pointer is valid and only the length is zero, because a null frame would be ignored
    // altogether and test something else. With no bytes, both the difference and six times the
    // length are 0, so a bare "at least" comparison would call this motion.
    Feed(&byte, 0, 10);
    Feed(&byte, 0, 11);
    Feed(&byte, 0, 12);
    EXPECT_EQ(pipeline.AlarmActive(), 0);
    std::vector<uint8_t> out(kFrameBgrBytes);
    EXPECT_EQ(slot.Take(out.data()), 0u) << "the empty frame still reaches the frame slot";
}

TEST_F(PipelineTest, TheHoldWithoutSnapshotEndsOnlyOnAFrameWithoutMotion) {
    struct Step {
        int64_t second;
        bool change;  // a frame unlike the one before
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int32_t alarmAtEnd;
    };
    auto changes = [](int64_t from, int64_t to) {
        std::vector<Step> steps;
        for (int64_t s = from; s <= to; ++s) {
            steps.push_back({s, true});
        }
        return steps;
    };
    std::vector<Step> continuous = changes(11, 40);
    std::vector<Step> continuousThenSteady = continuous;
    continuousThenSteady.push_back({41, false});
    std::vector<Step> earlyMotion = changes(11, 15);
    earlyMotion.push_back({31, false});
    // The hold has to exceed 20 seconds, counted from the alarm's start, and it ends only on a
    // frame equal to the one before. Changes up to second 40 therefore keep the alarm on long past
    // its time, and the steady frame at 41 ends it. Motion at 11 to 15 does not move the start, so
    // a steady frame at 31 still ends that alarm.
    const Case cases[] = {
        // Alarm at second 10: a steady frame at 30 is 20 seconds on, at 31 it is 21.
        {"steady at +20", {{30, false}}, 1},
        {"steady at +21 ends it at once", {{31, false}}, 0},
        {"steady every second up to +21", {{11, false}, {20, false}, {30, false}, {31, false}}, 0},
        {"continuous motion keeps it", continuous, 1},
        {"continuous motion then one steady frame", continuousThenSteady, 0},
        {"motion during the alarm does not lengthen it", earlyMotion, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host is shared by all cases of this test, so its counter has to be cleared before
        // each one.
        host.statusLineShown = 0;
        Start(false);
        Feed(Flat(0), 8);
        Feed(Flat(255), 10);
        ASSERT_EQ(pipeline.AlarmActive(), 1);
        ASSERT_EQ(pipeline.AlarmTime(), kStart + 10);
        uint8_t value = 255;
        for (const Step& step : c.steps) {
            // A change flips between 0 and 255, the largest difference possible; a steady step
            // repeats the last value and so differs by nothing.
            if (step.change) {
                value = value == 255 ? 0 : 255;
            }
            Feed(Flat(value), step.second);
        }
        EXPECT_EQ(pipeline.AlarmActive(), c.alarmAtEnd);
        EXPECT_EQ(host.statusLineShown, c.alarmAtEnd == 0 ? 1 : 0);
    }
}

TEST_F(PipelineTest, TheFormatIsDecidedByTheFirstFrameOnly) {
    struct Case {
        uint32_t first;
        uint32_t second;
        int32_t yuy2;
    };
    // Only a first frame of exactly 50688 bytes selects YUY2; 50687 does not. An empty first frame
    // also settles the format, so the 50688 bytes after it no longer count.
    const Case cases[] = {
        {50688, 76032, 1}, {76032, 50688, 0}, {50687, 50688, 0},
        {1000, 50688, 0},  {80000, 50688, 0}, {0, 50688, 0},
    };
    // As long as the longest case, so that the lengths fed below do not reach past the end.
    const std::vector<uint8_t> bytes(80000, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        Start(false);
        Feed(bytes.data(), c.first, 1);
        EXPECT_EQ(pipeline.Yuy2Frames(), c.yuy2);
        Feed(bytes.data(), c.second, 2);
        EXPECT_EQ(pipeline.Yuy2Frames(), c.yuy2);
    }
}

// --- frame hand-over ---------------------------------------------------------------------

TEST_F(PipelineTest, EveryHandledFrameReachesTheFrameSlot) {
    std::vector<uint8_t> out(kFrameBgrBytes);
    const std::vector<uint8_t> small = Flat(42, 1000);

    Feed(small, 1);
    // The slot answers with a full-size frame of zeros, not with the 1000 bytes just fed, which
    // shows that the frame was dropped before the start.
    ASSERT_EQ(slot.Take(out.data()), kFrameBgrBytes) << "no frame before the capture start";
    EXPECT_EQ(out[0], 0);

    Start(false);
    Feed(small, 1);
    ASSERT_EQ(slot.Take(out.data()), 1000u);
    EXPECT_EQ(out[999], 42);

    Feed(nullptr, 1000, 2);
    EXPECT_EQ(slot.Take(out.data()), 1000u) << "a null frame is ignored entirely";

    // A frame longer than the buffers is cut to 76032 bytes everywhere.
    std::vector<uint8_t> large(80000, 7);
    // Marks the last byte that survives the cut, at index 76031, so that a copy one byte short
    // would show in the slot and in the reference.
    large[kFrameBgrBytes - 1] = 99;
    Feed(large, 3);
    ASSERT_EQ(slot.Take(out.data()), kFrameBgrBytes);
    EXPECT_EQ(out[kFrameBgrBytes - 1], 99);
    EXPECT_EQ(pipeline.ReferenceFrame()[kFrameBgrBytes - 1], 99);

    // Releasing twice has to be harmless. Afterwards a frame is dropped: the slot still gives the
    // full size of the frame before, where the small one would have given 1000.
    pipeline.ReleaseBuffers();
    pipeline.ReleaseBuffers();
    EXPECT_FALSE(pipeline.BuffersAllocated());
    Feed(small, 4);
    EXPECT_EQ(slot.Take(out.data()), kFrameBgrBytes) << "no buffers, no frame handling";
    EXPECT_TRUE(pipeline.AllocateBuffers());
}

// --- pre-alarm ring ----------------------------------------------------------------------

TEST_F(PipelineTest, ThePreAlarmRingKeepsTheLastTenOnePerSecondOldestFirst) {
    Start(true);
    // Three frames a second carry the marks 3 * second + k, up to 47, so an entry's first byte
    // tells which frame was kept. Second 0 stores nothing, as no second has passed since the
    // start; seconds 1 to 3 give three entries, and the third holds mark 9, the first frame of its
    // second.
    for (int64_t second = 0; second <= 15; ++second) {
        for (int k = 0; k < 3; ++k) {
            Feed(Marked(50, uint8_t(second * 3 + k)), second);
        }
        if (second == 3) {
            EXPECT_EQ(pipeline.PreAlarmCount(), 3);
            EXPECT_EQ(pipeline.PreRingEntry(2).buffer[0], 3 * 3);
        }
    }
    ASSERT_EQ(pipeline.AlarmActive(), 0);
    // Fifteen pictures were stored in ten places, so those of seconds 1 to 5 have been pushed out
    // and the oldest left is that of second 6.
    EXPECT_EQ(pipeline.PreAlarmCount(), 10);
    EXPECT_EQ(pipeline.RingIndex(), 10);
    for (int i = 0; i < 10; ++i) {
        // The first frame of seconds 6..15, the oldest first.
        EXPECT_EQ(pipeline.PreRingEntry(i).buffer[0], (6 + i) * 3) << "entry " << i;
        EXPECT_EQ(pipeline.PreRingEntry(i).size, kFrameBgrBytes);
    }
}

TEST_F(PipelineTest, ThePreAlarmRingWaitsForASecondAndForSnapshot) {
    Start(false);
    for (int64_t second = 1; second <= 5; ++second) {
        Feed(Flat(50), second);
    }
    EXPECT_EQ(pipeline.PreAlarmCount(), 0) << "nothing kept without smart snapshot";

    pipeline.SetSnapshotEnabled(true);
    // Switched on in the middle of a capture, the ring takes the very next frame. That store at
    // second 6 is then the mark to pass: 3 and a second 6 are refused, 7 is accepted.
    Feed(Flat(50), 6);
    EXPECT_EQ(pipeline.PreAlarmCount(), 1);
    // The clock set back: no store until it has passed the last store again.
    Feed(Flat(50), 3);
    Feed(Flat(50), 6);
    EXPECT_EQ(pipeline.PreAlarmCount(), 1);
    Feed(Flat(50), 7);
    EXPECT_EQ(pipeline.PreAlarmCount(), 2);
}

// --- alarm recording ---------------------------------------------------------------------

TEST_F(PipelineTest, AnAlarmWithSevenPrePicturesWrites00To06And10To19) {
    Start(true);
    for (int64_t second = 1; second <= 6; ++second) {
        Feed(Flat(uint8_t(16 + 4 * second)), second);  // 20 .. 40, steps below the threshold
    }
    Feed(Flat(200), 7);  // stored as the seventh, then detected
    ASSERT_EQ(pipeline.AlarmActive(), 1);
    EXPECT_EQ(pipeline.PreAlarmCount(), 7);
    const std::string folder = RecordRoot() + "2012_1028_1246_5/";
    EXPECT_EQ(pipeline.RecordFolder(), folder);
    EXPECT_TRUE(fs::is_directory(folder)) << "the folder is made at the alarm start";
    EXPECT_EQ(host.texts, std::vector<std::string>{kNoMailboxSnapshotText});

    // The grey rises by 2 a second, too little for motion but enough to tell the pictures apart.
    // Each second is fed twice to show that only one picture of it enters the ring.
    for (int64_t second = 8; second <= 17; ++second) {
        Feed(Flat(uint8_t(200 + 2 * (second - 8))), second);
        Feed(Flat(uint8_t(200 + 2 * (second - 8))), second);  // a second frame per second
    }
    EXPECT_EQ(pipeline.AlarmActive(), 1);
    EXPECT_FALSE(PictureExists(folder, 10)) << "nothing written before the ring is full";

    // Second 17 brings the tenth picture after the alarm, but even its second frame leaves the
    // alarm on. The first frame of the next second starts the write-out, which also ends the
    // alarm.
    Feed(Flat(218), 18);
    EXPECT_EQ(pipeline.AlarmActive(), 0);
    EXPECT_EQ(pipeline.RingIndex(), 0);
    // The end of the alarm overwrites the time of its start, which was second 7.
    EXPECT_EQ(pipeline.AlarmTime(), kStart + 18);
    EXPECT_EQ(host.statusLineShown, 1);
    // Pictures from before the alarm count up from 0 and those after it from 10. With seven
    // instead of ten in front, the numbers 7 to 9 stay unused and the later pictures keep their
    // places.
    for (int number = 0; number <= 19; ++number) {
        EXPECT_EQ(PictureExists(folder, number), number <= 6 || number >= 10) << number;
    }
    EXPECT_FALSE(PictureExists(folder, 101));
    EXPECT_FALSE(PictureExists(folder, 102));
    EXPECT_TRUE(host.uploads.empty());

    // Oldest first before the alarm, in the order taken after it.
    const struct {
        int number;
        double grey;
    } expected[] = {{0, 20}, {5, 40}, {6, 200}, {10, 200}, {15, 210}, {19, 218}};
    for (const auto& e : expected) {
        JpegProbe probe = ProbeJpegFile(PicturePath(e.number, folder));
        ASSERT_TRUE(probe.decoded) << e.number;
        EXPECT_EQ(probe.width, 176);
        EXPECT_EQ(probe.height, 144);
        EXPECT_EQ(probe.frameMarker, 0xC0);
        // JPEG is lossy, so a flat grey comes back only approximately.
        EXPECT_NEAR(probe.MeanChannel(1), e.grey, 3.0) << e.number;
    }

    // The next pre-alarm picture goes into the first entry again.
    Feed(Marked(218, 77), 19);
    EXPECT_EQ(pipeline.PreAlarmCount(), 1);
    EXPECT_EQ(pipeline.PreRingEntry(0).buffer[0], 77);
}

// Pictures of someone's home: only the owner may open the folders and read the pictures, the
// second alarm's folder of the same name too.
TEST_F(PipelineTest, AlarmPicturesAndTheirFoldersAreTheOwnersOnly) {
    // Under this mask plain creation would give 0755 and 0644 at most, so the modes 0700 and 0600
    // checked below have to come from the pipeline. The mask belongs to the whole process and is
    // put back at the end.
    const mode_t previousMask = umask(022);
    host.mailboxConfigured = true;
    auto mode = [](const std::string& path) {
        return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
    };
    // A failed ASSERT inside the lambda leaves only the lambda, so the checks after the call still
    // run.
    auto runAlarm = [&] {
        Start(true);
        Feed(Flat(30), 6);
        Feed(Flat(220), 7);
        ASSERT_EQ(pipeline.AlarmActive(), 1);
        for (int64_t second = 8; second <= 18; ++second) {
            Feed(Flat(220), second);
        }
        ASSERT_EQ(pipeline.AlarmActive(), 0);
    };
    // The local time does not change between the two runs and the first folder stays on disk,
    // which is why the second alarm gets the suffix _2.
    for (const char* name : {"2012_1028_1246_5/", "2012_1028_1246_5_2/"}) {
        SCOPED_TRACE(name);
        const std::string folder = RecordRoot() + name;
        runAlarm();
        EXPECT_EQ(pipeline.RecordFolder(), folder);
        EXPECT_EQ(mode(RecordRoot()), 0700u);
        EXPECT_EQ(mode(folder), 0700u);
        for (int number : {0, 10, 12, 19, 101, 102}) {
            ASSERT_TRUE(PictureExists(folder, number)) << number;
            EXPECT_EQ(mode(PicturePath(number, folder)), 0600u) << number;
        }
    }
    umask(previousMask);
}

// A disk guard that answers as the test says and keeps what it was asked.
class ScriptedRecordSpace : public RecordSpace {
  public:
    explicit ScriptedRecordSpace(std::vector<bool> answers) : answers_(std::move(answers)) {}
    bool MakeRoom(const std::string& currentFolder, uint64_t bytes) override {
        asked.emplace_back(currentFolder, bytes);
        // Once the scripted answers are used up, the guard says there is room. Each question is
        // recorded before it is answered, so refused ones are listed too.
        const bool room = next_ < answers_.size() ? answers_[next_] : true;
        ++next_;
        return room;
    }
    std::vector<std::pair<std::string, uint64_t>> asked;

  private:
    std::vector<bool> answers_;
    size_t next_ = 0;
};

// The guard is asked before any picture goes into record/: at the alarm start for all of the
// alarm's pictures, and again before the twenty are written. Without room none are kept, the
// mailed two still go out, and the status line says why (and stays so after the alarm).
TEST_F(PipelineTest, WithoutRoomOnTheDiskTheAlarmsPicturesAreSkippedAndTheLineSaysSo) {
    const std::string noRoom = "磁盘空间不足，报警图片未保存";
    const std::string folder = RecordRoot() + "2012_1028_1246_5/";
    struct Case {
        const char* name;
        std::vector<bool> answers;  // at the start, before the write-out
        bool folderMade;
        bool picturesKept;
        std::vector<std::string> texts;
        int statusLineShown;
    };
    const std::vector<Case> cases = {
        {"room",
         {true, true},
         true,
         true,
         {"检测到画面异常变化， 未连接服务器无法发送报警邮件。 正在保存照片到record目录.."},
         1},
        // Said at the start and again when the alarm ends, in place of the resting text.
        {"no room at the start", {false}, false, false, {noRoom, noRoom}, 0},
        {"the disk filled during the alarm",
         {true, false},
         true,
         false,
         {"检测到画面异常变化， 未连接服务器无法发送报警邮件。 正在保存照片到record目录..", noRoom},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Frees the folder name again; otherwise the next case would record into a folder with the
        // suffix _2 and the expected path would be wrong.
        fs::remove_all(RecordRoot());
        host.texts.clear();
        host.uploads.clear();
        host.statusLineShown = 0;
        host.mailboxConfigured = true;
        auto space = std::make_unique<ScriptedRecordSpace>(c.answers);
        // The pipeline takes ownership of the guard below, and this pointer only looks at it. It
        // may be used until the next SetRecordSpace replaces the guard.
        ScriptedRecordSpace* asked = space.get();
        pipeline.SetRecordSpace(std::move(space));
        Start(true);
        Feed(Flat(30), 6);
        Feed(Flat(220), 7);
        ASSERT_EQ(pipeline.AlarmActive(), 1);
        for (int64_t second = 8; second <= 18; ++second) {
            Feed(Flat(220), second);
        }
        ASSERT_EQ(pipeline.AlarmActive(), 0);

        EXPECT_EQ(fs::exists(folder), c.folderMade);
        for (int number : {0, 10, 19}) {
            EXPECT_EQ(PictureExists(folder, number), c.picturesKept) << number;
        }
        // The mailed pictures go out in every case, from where they were written.
        ASSERT_EQ(host.uploads.size(), 1u);
        EXPECT_TRUE(PictureExists(host.uploads[0], 101));
        // When room is refused at the start no folder is made, and the two mailed pictures go to
        // the program folder instead.
        EXPECT_EQ(host.uploads[0], c.folderMade ? folder : programDirectory);
        EXPECT_EQ(host.texts, c.texts);
        EXPECT_EQ(host.statusLineShown, c.statusLineShown);
        ASSERT_GE(asked->asked.size(), 1u);
        // Each picture is reckoned at 32 KiB: 22 of them, the twenty of the ring and the two
        // mailed, make 720896 bytes at the start. The second question leaves out the mailed two,
        // which are written by then, and asks for 655360.
        EXPECT_EQ(asked->asked[0], std::make_pair(folder, uint64_t{22} * 32 * 1024));
        if (c.answers[0]) {
            ASSERT_EQ(asked->asked.size(), 2u);
            EXPECT_EQ(asked->asked[1], std::make_pair(folder, uint64_t{20} * 32 * 1024));
        } else {
            EXPECT_EQ(asked->asked.size(), 1u) << "no second question after a refusal";
        }
    }
    // Without smart snapshot nothing goes into record/, and the guard is not asked.
    auto space = std::make_unique<ScriptedRecordSpace>(std::vector<bool>{false});
    ScriptedRecordSpace* asked = space.get();
    pipeline.SetRecordSpace(std::move(space));
    Start(false);
    Feed(Flat(30), 6);
    Feed(Flat(220), 7);
    EXPECT_TRUE(asked->asked.empty());
}

TEST_F(PipelineTest, YuyvAlarmPicturesAreConvertedBeforeWriting) {
    host.mailboxConfigured = true;
    Start(true);
    // Y 16 is black, Y 235 white (254 after conversion); U and V neutral.
    std::vector<uint8_t> black(kFrameYuy2Bytes, 128);
    std::vector<uint8_t> white(kFrameYuy2Bytes, 128);
    // Even bytes are luma and odd ones chroma. Black to white changes each luma byte by 219 and no
    // chroma byte, a mean of 109.5 over the frame, far above the threshold of 6.
    for (size_t i = 0; i < kFrameYuy2Bytes; i += 2) {
        black[i] = 16;
        white[i] = 235;
    }
    for (int64_t second = 1; second <= 6; ++second) {
        Feed(black, second);
    }
    Feed(white, 7);
    ASSERT_EQ(pipeline.AlarmActive(), 1);
    ASSERT_EQ(pipeline.Yuy2Frames(), 1);
    for (int64_t second = 8; second <= 18; ++second) {
        Feed(white, second);
    }
    ASSERT_EQ(pipeline.AlarmActive(), 0);
    const std::string folder = pipeline.RecordFolder();
    const struct {
        int number;
        double grey;
    } expected[] = {{101, 0}, {102, 254}, {0, 0}, {5, 0}, {6, 254}, {10, 254}, {19, 254}};
    for (const auto& e : expected) {
        JpegProbe probe = ProbeJpegFile(PicturePath(e.number, folder));
        ASSERT_TRUE(probe.decoded) << e.number;
        EXPECT_EQ(probe.width, 176);
        EXPECT_EQ(probe.height, 144);
        EXPECT_NEAR(probe.MeanChannel(0), e.grey, 3.0) << e.number;
    }
}

TEST_F(PipelineTest, SnapshotSwitchedOffDuringAnAlarmLeavesThePostPicturesUnwritten) {
    Start(true);
    for (int64_t second = 1; second <= 6; ++second) {
        Feed(Flat(20), second);
    }
    Feed(Flat(200), 7);
    ASSERT_EQ(pipeline.AlarmActive(), 1);
    for (int64_t second = 8; second <= 10; ++second) {
        Feed(Flat(200), second);
    }
    // Seconds 8, 9 and 10 gave three pictures. With snapshot off the ring no longer fills, so the
    // alarm cannot end by a write-out and falls back on the hold: second 27 is 20 seconds after
    // the start at 7, second 28 is 21.
    EXPECT_EQ(pipeline.RingIndex(), 3);
    pipeline.SetSnapshotEnabled(false);
    for (int64_t second = 11; second <= 27; ++second) {
        Feed(Flat(200), second);
    }
    EXPECT_EQ(pipeline.AlarmActive(), 1) << "the hold runs from the alarm start";
    Feed(Flat(200), 28);
    EXPECT_EQ(pipeline.AlarmActive(), 0);
    EXPECT_EQ(host.statusLineShown, 1);
    const std::string folder = pipeline.RecordFolder();
    EXPECT_TRUE(fs::is_directory(folder));
    // The pictures from before the alarm are missing as well, since they too are written only when
    // the ring is full.
    EXPECT_TRUE(fs::is_empty(folder));

    // The collected post pictures do not come back as pre-alarm pictures.
    EXPECT_EQ(pipeline.RingIndex(), 0);
    pipeline.SetSnapshotEnabled(true);
    Feed(Marked(200, 5), 29);
    EXPECT_EQ(pipeline.PreAlarmCount(), 1);
    EXPECT_EQ(pipeline.PreRingEntry(0).buffer[0], 5);
}

TEST_F(PipelineTest, SnapshotSwitchedOnDuringAnAlarmWritesIntoTheProgramFolder) {
    Start(false);
    Feed(Flat(20), 6);
    Feed(Flat(200), 7);
    ASSERT_EQ(pipeline.AlarmActive(), 1);
    // The folder is chosen when the alarm starts. Switching snapshot on later does not choose
    // again, so the ten pictures land beside the program and record/ is not made.
    EXPECT_EQ(pipeline.RecordFolder(), programDirectory);
    pipeline.SetSnapshotEnabled(true);
    for (int64_t second = 8; second <= 18; ++second) {
        Feed(Flat(200), second);
    }
    EXPECT_EQ(pipeline.AlarmActive(), 0);
    for (int number = 10; number <= 19; ++number) {
        EXPECT_TRUE(PictureExists(programDirectory, number)) << number;
    }
    EXPECT_FALSE(fs::exists(RecordRoot()));
}

TEST_F(PipelineTest, ContinuousMotionStartsANewAlarmInANewFolderAfterEachWriteOut) {
    Start(true);
    for (int64_t second = 1; second <= 6; ++second) {
        Feed(Flat(0), second);
    }
    uint8_t value = 0;
    auto change = [&value]() {
        value = value == 0 ? 255 : 0;
        return Flat(value);
    };
    Feed(change(), 7);
    const std::string first = pipeline.RecordFolder();
    for (int64_t second = 8; second <= 18; ++second) {
        Feed(change(), second);
    }
    ASSERT_EQ(pipeline.AlarmActive(), 0);
    // Gives the second alarm a name of its own, so the check sees the new time in the folder name
    // rather than a suffix for a name already taken.
    clock.local.second = 16;
    // The write-out at second 18 ends the alarm despite the motion in that frame. The next frame
    // may raise a new alarm within the same second, as the warm-up does not run again after an
    // alarm.
    Feed(change(), 18);  // the first frame after the write-out
    ASSERT_EQ(pipeline.AlarmActive(), 1);
    const std::string second = pipeline.RecordFolder();
    EXPECT_EQ(second, RecordRoot() + "2012_1028_1246_16/");
    for (int64_t s = 19; s <= 29; ++s) {
        Feed(change(), s);
    }
    EXPECT_EQ(pipeline.AlarmActive(), 0);
    EXPECT_EQ(host.texts.size(), 2u);
    for (int number = 0; number <= 19; ++number) {
        EXPECT_EQ(PictureExists(first, number), number <= 6 || number >= 10) << number;
        // The first alarm's pre-alarm pictures are not written a second time.
        EXPECT_EQ(PictureExists(second, number), number >= 10) << number;
    }
}

// An earlier alarm of the same name (the names are not zero-padded: 02:14:37 and 21:04:37
// give one) keeps its folder; the new alarm takes the next free name.
TEST_F(PipelineTest, TheRecordFolderIsMadeAndNeverAnEarlierAlarmsFolder) {
    const std::string name = RecordRoot() + "2012_1028_1246_5";
    struct Case {
        const char* name;
        bool record;
        std::vector<std::string> there;  // folders of earlier alarms
        std::string folder;
    };
    // The gap case shows that the lowest free suffix is taken, not the one after the highest: with
    // _3 present and _2 free, the new folder is _2.
    for (const Case& c :
         {Case{"nothing", false, {}, name + "/"}, Case{"record only", true, {}, name + "/"},
          Case{"one of that name", true, {name}, name + "_2/"},
          Case{"two of that name", true, {name, name + "_2"}, name + "_3/"},
          Case{"a gap", true, {name, name + "_3"}, name + "_2/"}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RecordRoot());
        if (c.record) {
            fs::create_directory(RecordRoot());
        }
        for (const std::string& earlier : c.there) {
            fs::create_directory(earlier);
            // The new alarm writes a picture of this same name, so if it used an earlier folder
            // the old text would be gone.
            WriteTextFile(earlier + "/10.jpg", "old");
        }
        Start(true);
        Feed(Flat(0), 6);
        Feed(Flat(255), 7);
        ASSERT_EQ(pipeline.AlarmActive(), 1);
        EXPECT_EQ(pipeline.RecordFolder(), c.folder);
        EXPECT_TRUE(fs::is_directory(c.folder));
        for (int64_t second = 8; second <= 18; ++second) {
            Feed(Flat(255), second);
        }
        ASSERT_EQ(pipeline.AlarmActive(), 0);
        EXPECT_TRUE(PictureExists(c.folder, 10));
        for (const std::string& earlier : c.there) {
            EXPECT_EQ(ReadTextFile(earlier + "/10.jpg"), "old") << earlier;
        }
    }
}

TEST_F(PipelineTest, AnAlarmWhoseFolderCannotBeMadeStillRunsItsCourse) {
    // Two levels of this path are missing, so the record folder cannot be made in it. The alarm
    // still shows its usual text and ends at second 18; only the pictures are absent.
    const std::string gone = programDirectory + "gone/deeper/";
    pipeline.SetProgramDirectory(gone);
    Start(true);
    Feed(Flat(0), 6);
    Feed(Flat(255), 7);
    ASSERT_EQ(pipeline.AlarmActive(), 1);
    EXPECT_EQ(host.texts, std::vector<std::string>{kNoMailboxSnapshotText});
    for (int64_t second = 8; second <= 18; ++second) {
        Feed(Flat(255), second);
    }
    EXPECT_EQ(pipeline.AlarmActive(), 0);
    EXPECT_EQ(host.statusLineShown, 1);
    EXPECT_FALSE(PictureExists(pipeline.RecordFolder(), 10));
}

TEST_F(PipelineTest, TheAlarmStartShowsOneOfSixTextsAndWritesAlarmPicturesOnlyForAMailbox) {
    struct Case {
        bool mailbox;
        bool snapshot;
        bool loggedIn;
        const char* text;
    };
    // Eight combinations lead to six texts, because the login makes no difference when there is no
    // mailbox to send to.
    const Case cases[] = {
        {true, true, true, "检测到画面异常变化， 已发送报警邮件。 正在保存照片到record目录.."},
        {true, true, false,
         "检测到画面异常变化， 未连接服务器无法发送报警邮件。 正在保存照片到record目录.."},
        {true, false, true, "检测到画面异常变化， 已发送报警邮件。 未打开智能抓拍不会保存图片"},
        {true, false, false,
         "检测到画面异常变化， 未连接服务器无法发送报警邮件。 未打开智能抓拍不会保存图片"},
        {false, true, true,
         "检测到画面异常变化， 没有配置邮箱无法邮件报警。正在保存图片在record目录"},
        {false, true, false,
         "检测到画面异常变化， 没有配置邮箱无法邮件报警。正在保存图片在record目录"},
        {false, false, true,
         "检测到画面异常变化， 没有配置邮箱无法邮件报警。也没有打开智能抓拍不会保存图片"},
        {false, false, false,
         "检测到画面异常变化， 没有配置邮箱无法邮件报警。也没有打开智能抓拍不会保存图片"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mailbox " << c.mailbox << ", snapshot " << c.snapshot
                                        << ", logged in " << c.loggedIn);
        // Without snapshot, pictures 101 and 102 go into the program folder itself. Emptying it
        // keeps those of one case from passing as the next one's.
        fs::remove_all(programDirectory);
        fs::create_directory(programDirectory);
        host.texts.clear();
        host.uploads.clear();
        host.loggedIn = c.loggedIn;
        // The default mailbox suffix alone counts as no mailbox.
        host.mailboxConfigured = c.mailbox;
        Start(c.snapshot);
        Feed(Flat(30), 6);
        Feed(Flat(220), 7);
        ASSERT_EQ(pipeline.AlarmActive(), 1);
        EXPECT_EQ(host.texts, std::vector<std::string>{c.text});

        const std::string folder = pipeline.RecordFolder();
        EXPECT_EQ(folder, c.snapshot ? RecordRoot() + "2012_1028_1246_5/" : programDirectory);
        EXPECT_EQ(fs::exists(RecordRoot()), c.snapshot) << "record is made only for snapshot";
        EXPECT_EQ(PictureExists(folder, 101), c.mailbox);
        EXPECT_EQ(PictureExists(folder, 102), c.mailbox);
        // The upload is handed over whenever a mailbox is set, logged in or not; the login changes
        // only the text.
        EXPECT_EQ(host.uploads,
                  c.mailbox ? std::vector<std::string>{folder} : std::vector<std::string>{});
        if (c.mailbox) {
            // The frame before the change and the frame that showed it.
            JpegProbe before = ProbeJpegFile(PicturePath(101, folder));
            JpegProbe after = ProbeJpegFile(PicturePath(102, folder));
            ASSERT_TRUE(before.decoded);
            ASSERT_TRUE(after.decoded);
            EXPECT_EQ(before.frameMarker, 0xC0);
            EXPECT_NEAR(before.MeanChannel(1), 30, 3.0);
            EXPECT_NEAR(after.MeanChannel(1), 220, 3.0);
        }
    }
}

TEST_F(PipelineTest, AnEarlierUploadEndsBeforeTheNextAlarmWritesItsPictures) {
    // Without smart snapshot every alarm writes 101/102 into the program folder: the upload
    // of the first alarm must not delete the pictures of the second.
    host.mailboxConfigured = true;
    Start(false);
    Feed(Flat(30), 6);
    Feed(Flat(220), 7);
    // This frame equals the last one and comes 22 seconds after the alarm at 7, past the hold of
    // 20, so it ends the alarm.
    Feed(Flat(220), 29);  // the hold ends the first alarm
    ASSERT_EQ(pipeline.AlarmActive(), 0);
    Feed(Flat(30), 30);
    ASSERT_EQ(pipeline.AlarmActive(), 1);
    // An earlier upload is ended at the start of each alarm, the first included, although nothing
    // had been sent before it.
    EXPECT_EQ(host.uploadsEnded, 2);
    EXPECT_EQ(host.uploads.size(), 2u);
    EXPECT_TRUE(PictureExists(programDirectory, 101));
    EXPECT_TRUE(PictureExists(programDirectory, 102));
}

TEST_F(PipelineTest, AShortFrameGivesAnAlarmPicturePaddedWithBlack) {
    host.mailboxConfigured = true;
    Start(false);
    // Motion is measured over the frame's own length, so two rows are enough to raise the alarm.
    Feed(Flat(0, 1056), 6);  // two rows of 528 bytes
    Feed(Flat(255, 1056), 7);
    ASSERT_EQ(pipeline.AlarmActive(), 1);
    JpegProbe after = ProbeJpegFile(PicturePath(102, programDirectory));
    ASSERT_TRUE(after.decoded);
    EXPECT_EQ(after.height, 144);
    // Two white rows out of 144 give a mean of about 255 x 2 / 144 = 3.5. The limit of 20 leaves
    // room for JPEG loss, yet fails if the missing rows were filled with anything bright.
    EXPECT_LT(after.MeanChannel(1), 20.0);
}

}  // namespace
