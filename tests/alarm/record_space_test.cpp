// The disk guard of record/: which folders are the recording's own, and the oldest of them
// removed for room by the free-space rule and the quota, against real folders and a probe of
// the file system that the test answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alarm/record_folders.h"
#include "alarm/record_space.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMb = uint64_t{1024} * 1024;
constexpr uint64_t kGb = 1024 * kMb;
// The room asked for an alarm's pictures: 22 of 32 KB.
constexpr uint64_t kAlarmRoom = uint64_t{22} * 32 * 1024;

TEST(AlarmFolderName, OnlyTheRecordingsOwnDateAndTimePattern) {
    const struct {
        const char* name;
        bool ours;
    } cases[] = {
        {"2012_1028_1246_5", true},
        {"2012_39_75_3", true},
        {"2012_111_124_5", true},
        {"2024_1231_2359_59", true},
        {"2024_11_00_0", true},
        {"2024_1010_100_60", true},
        {"2012_1028_1246", false},
        {"2012_1028_1246_5_2", true},
        {"2012_1028_1246_5_17", true},
        {"2012_1028_1246_5_1", false},
        {"2012_1028_1246_5_0", false},
        {"2012_1028_1246_5_02", false},
        {"2012_1028_1246_5_", false},
        {"2012_1028_1246_5_2_3", false},
        {"2012_1028_1246_5_x", false},
        {"2012_1328_1246_5", false},
        {"2012_1028_2460_5", false},
        {"2012_1028_1246_61", false},
        {"2012_01028_1246_5", false},
        {"2012_1028_1246_05", false},
        {"12_1028_1246_5", false},
        {"2012_1028_1246_5x", false},
        {"x2012_1028_1246_5", false},
        {"2012-1028-1246-5", false},
        {"holiday", false},
        {"", false},
        {"..", false},
        {"2012__1246_5", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsAlarmFolderName(c.name), c.ours) << c.name;
    }
    for (const char* picture : {"00.jpg", "19.jpg", "101.jpg", "102.jpg"}) {
        EXPECT_TRUE(IsAlarmPictureName(picture)) << picture;
    }
    for (const char* other : {"0.jpg", "100.jpg", "07.JPG", "07.jpeg", "mine.txt", "07.jpg.tmp"}) {
        EXPECT_FALSE(IsAlarmPictureName(other)) << other;
    }
}

// record/ with alarm folders of one-megabyte pictures, oldest first, and what a user keeps
// beside them; a file system whose free space the test sets and that sees every removal.
class RecordSpaceTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp.Path().empty());
        root = temp.WithSlash() + "record/";
        fs::create_directory(root);
    }

    // An alarm folder with `pictures` pictures of one megabyte, made `age` seconds ago.
    std::string AlarmFolder(const std::string& name, int pictures, int age) {
        std::string folder = root + name;
        fs::create_directory(folder);
        for (int i = 0; i < pictures; ++i) {
            WriteBytes(folder + "/" + (i < 10 ? "0" : "") + std::to_string(i) + ".jpg", kMb);
        }
        SetAge(folder, age);
        return folder;
    }
    static void WriteBytes(const std::string& path, uint64_t bytes) {
        std::ofstream out(path, std::ios::binary);
        const std::string block(size_t{64} * 1024, 'j');
        for (uint64_t done = 0; done < bytes; done += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    static void SetAge(const std::string& path, int age) {
        const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age);
        fs::last_write_time(path, when);
    }
    // What the files under the test's folder take on the disk.
    uint64_t DiskUsed() const {
        uint64_t bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(temp.Path())) {
            struct stat status {};
            if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
                bytes += static_cast<uint64_t>(status.st_blocks) * 512;
            }
        }
        return bytes;
    }
    // A disk of totalBytes with freeAtStart free now; removing files frees what they took.
    SpaceProbe Disk(uint64_t totalBytes, uint64_t freeAtStart) {
        const uint64_t usedAtStart = DiskUsed();
        return [this, totalBytes, freeAtStart, usedAtStart](const std::string&) {
            return std::optional<FileSystemSpace>(
                FileSystemSpace{totalBytes, freeAtStart + usedAtStart - DiskUsed()});
        };
    }
    bool Exists(const std::string& name) const {
        return fs::exists(fs::symlink_status(root + name));
    }

    TempFolder temp;
    std::string root;
};

TEST_F(RecordSpaceTest, TheQuotaRemovesTheOldestAlarmFoldersAndNothingElse) {
    LogCapture log;
    // Oldest first; the oldest also holds a file of the user's own.
    AlarmFolder("2012_111_124_5", 1, 500);
    std::ofstream(root + "2012_111_124_5/mine.txt") << "keep";
    SetAge(root + "2012_111_124_5", 500);
    AlarmFolder("2012_1028_1246_5", 1, 400);
    AlarmFolder("2013_39_75_3", 1, 300);
    AlarmFolder("2014_39_75_3", 1, 200);
    const std::string current = AlarmFolder("2015_39_75_3", 1, 0) + "/";
    // What is no alarm folder of the program, however old.
    fs::create_directory(root + "holiday");
    WriteBytes(root + "holiday/00.jpg", kMb);
    SetAge(root + "holiday", 9000);
    WriteBytes(root + "notes.txt", kMb);
    fs::create_directory(root + "2011_1028_1246_5x");
    WriteBytes(root + "2011_1028_1246_5x/00.jpg", kMb);
    const std::string outside = temp.WithSlash() + "elsewhere";
    fs::create_directory(outside);
    WriteBytes(outside + "/00.jpg", kMb);
    fs::create_directory_symlink(outside, root + "2011_11_11_1");
    bool otherUser = false;
    if (geteuid() == 0) {
        AlarmFolder("2010_11_11_1", 1, 9000);
        otherUser = ::chown((root + "2010_11_11_1").c_str(), 65534, 65534) == 0;
    }

    // Five megabytes of pictures, a quota of four, room for 704 kB asked.
    RecordSpaceGuard guard(root, 4 * kMb, Disk(1000 * kGb, 500 * kGb));
    EXPECT_TRUE(guard.MakeRoom(current, kAlarmRoom));

    EXPECT_FALSE(fs::exists(root + "2012_111_124_5/00.jpg"));
    EXPECT_TRUE(fs::exists(root + "2012_111_124_5/mine.txt")) << "the user's file stays";
    EXPECT_FALSE(Exists("2012_1028_1246_5"));
    for (const char* kept :
         {"2013_39_75_3", "2014_39_75_3", "2015_39_75_3", "holiday", "holiday/00.jpg", "notes.txt",
          "2011_1028_1246_5x/00.jpg", "2011_11_11_1"}) {
        EXPECT_TRUE(Exists(kept)) << kept;
    }
    EXPECT_TRUE(fs::exists(outside + "/00.jpg")) << "a link is never followed";
    if (otherUser) {
        EXPECT_TRUE(Exists("2010_11_11_1/00.jpg")) << "another user's folder stays";
    }
    EXPECT_EQ(log.Matching({"removed the old alarm folder " + root}).size(), 2u) << log.Text();

    // Within the quota now: nothing more goes.
    EXPECT_TRUE(guard.MakeRoom(current, kAlarmRoom));
    EXPECT_TRUE(Exists("2013_39_75_3"));
}

// The full-size pictures in full/ count against the quota, and go with their alarm folder;
// what a user put into full/ stays, and so does full/ with it. A full/ that is a link is
// neither counted nor entered.
TEST_F(RecordSpaceTest, TheFullSizePicturesCountAndGoWithTheirAlarm) {
    auto withFull = [&](const std::string& name, int full, int age) {
        AlarmFolder(name, 1, age);
        fs::create_directory(root + name + "/full");
        for (int i = 0; i < full; ++i) {
            WriteBytes(root + name + "/full/0" + std::to_string(i) + ".jpg", kMb);
        }
        SetAge(root + name + "/full", age);
        SetAge(root + name, age);
    };
    withFull("2012_11_11_1", 2, 500);
    withFull("2012_11_11_2", 2, 400);
    std::ofstream(root + "2012_11_11_2/full/mine.txt") << "keep";
    SetAge(root + "2012_11_11_2/full", 400);
    AlarmFolder("2012_11_11_3", 1, 300);
    const std::string outside = temp.WithSlash() + "elsewhere";
    fs::create_directory(outside);
    WriteBytes(outside + "/00.jpg", 5 * kMb);
    fs::create_directory_symlink(outside, root + "2012_11_11_3/full");
    EXPECT_EQ(AlarmFolderBytes(root, "2012_11_11_1"), 3 * kMb);
    EXPECT_EQ(AlarmFolderBytes(root, "2012_11_11_3"), kMb) << "a linked full/ is not followed";
    const std::string current = AlarmFolder("2012_11_11_4", 1, 0) + "/";

    // Eight megabytes held, a quota of four: the two oldest go, full/ and all.
    RecordSpaceGuard guard(root, 4 * kMb,
                           Disk(uint64_t{1000} * 1024 * kMb, uint64_t{500} * 1024 * kMb));
    EXPECT_TRUE(guard.MakeRoom(current, uint64_t{20} * 32 * 1024));
    EXPECT_FALSE(Exists("2012_11_11_1"));
    EXPECT_FALSE(Exists("2012_11_11_2/full/00.jpg"));
    EXPECT_FALSE(Exists("2012_11_11_2/00.jpg"));
    EXPECT_TRUE(Exists("2012_11_11_2/full/mine.txt")) << "the user's file stays, and its folder";
    EXPECT_TRUE(Exists("2012_11_11_3"));
    EXPECT_EQ(RemoveAlarmFolder(root, "2012_11_11_3"), kMb);
    EXPECT_TRUE(fs::exists(outside + "/00.jpg")) << "a link is never followed";
}

TEST_F(RecordSpaceTest, TheFreeSpaceRuleKeepsTwoHundredMegabytesOrTwoPercent) {
    const uint64_t asked = kAlarmRoom;
    struct Case {
        const char* name;
        uint64_t totalBytes;
        uint64_t freeBytes;
        int removed;  // oldest alarm folders removed
        bool room;
    };
    const std::vector<Case> cases = {
        {"plenty", 20 * kGb, 10 * kGb, 0, true},
        {"two megabytes short of 200 MB", 5 * kGb, 198 * kMb, 3, true},
        {"2 % of a large disk counts", 50 * kGb, kGb - kMb, 2, true},
        {"not even all of them would do", 5 * kGb, 190 * kMb, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directory(root);
        const std::vector<std::string> names = {"2012_11_11_1", "2012_11_11_2", "2012_11_11_3",
                                                "2012_11_11_4"};
        for (size_t i = 0; i < names.size(); ++i) {
            AlarmFolder(names[i], 1, static_cast<int>(1000 - i * 100));
        }
        const std::string current = AlarmFolder("2012_11_11_5", 1, 0) + "/";
        RecordSpaceGuard guard(root, RecordSpaceGuard::kDefaultQuotaBytes,
                               Disk(c.totalBytes, c.freeBytes));
        EXPECT_EQ(guard.MakeRoom(current, asked), c.room);
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(Exists(names[i]), static_cast<int>(i) >= c.removed) << names[i];
        }
        EXPECT_TRUE(Exists("2012_11_11_5")) << "the alarm's own folder is never removed";
    }
    EXPECT_EQ(RecordSpaceGuard::MinimumFree(5 * kGb), 200 * kMb);
    EXPECT_EQ(RecordSpaceGuard::MinimumFree(50 * kGb), kGb);
}

// record/ that is a link to elsewhere: nothing in it is ever removed. What it holds is not
// counted against the quota (it would have to be followed), the free-space rule still holds.
TEST_F(RecordSpaceTest, NothingIsRemovedThroughALinkedRecordFolder) {
    const std::string elsewhere = temp.WithSlash() + "elsewhere/";
    fs::create_directory(elsewhere);
    fs::remove(root);
    fs::create_directory_symlink(elsewhere, temp.WithSlash() + "record");
    AlarmFolder("2012_11_11_1", 3, 100);
    const std::string current = root + "2012_11_11_2/";
    RecordSpaceGuard overQuota(root, 2 * kMb, Disk(1000 * kGb, 500 * kGb));
    EXPECT_TRUE(overQuota.MakeRoom(current, kAlarmRoom));
    RecordSpaceGuard diskFull(root, 2 * kMb, Disk(5 * kGb, 150 * kMb));
    EXPECT_FALSE(diskFull.MakeRoom(current, kAlarmRoom));
    EXPECT_TRUE(fs::exists(elsewhere + "2012_11_11_1/02.jpg"));
}

// A refusal is logged once, not at every alarm while the disk stays full; the system's probe
// answers for a real folder.
TEST_F(RecordSpaceTest, ARefusalIsLoggedOnceAndTheSystemProbeAnswers) {
    LogCapture log;
    AlarmFolder("2012_11_11_1", 1, 100);
    RecordSpaceGuard guard(root, RecordSpaceGuard::kDefaultQuotaBytes, Disk(5 * kGb, 100 * kMb));
    for (int alarm = 0; alarm < 3; ++alarm) {
        EXPECT_FALSE(guard.MakeRoom(root + "2012_11_11_2/", kAlarmRoom));
    }
    EXPECT_EQ(log.Matching({"warning alarm: no room for alarm pictures"}).size(), 1u) << log.Text();
    EXPECT_TRUE(Exists("2012_11_11_1"));

    const auto space = FileSystemSpaceAt(root);
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->totalBytes, 0u);
    EXPECT_LE(space->freeBytes, space->totalBytes);
    EXPECT_FALSE(FileSystemSpaceAt(root + "missing/").has_value());
}

}  // namespace
