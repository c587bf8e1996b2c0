// Alarm pictures on disk and their retention, on a real data folder and SQLite file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/private_files.h"
#include "store/alarm_store.h"
#include "test_relay.h"

namespace {

namespace fs = std::filesystem;

// Computed in 64 bits because 30 days are 2,592,000,000 ms, more than a 32-bit int holds.
constexpr int64_t kDayMs = int64_t{24} * 60 * 60 * 1000;

// Masks off the file type, leaving the permission bits. The zeroed struct makes a missing path
// read as mode 0, which fails the comparisons.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Gives each test its own folder, database and clock. Stores made by MakeStore read the clock
// through this fixture, so they must not outlive it.
class AlarmStoreTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        database = Database::Open((dir.Path() / "relay.db").string(), error);
        ASSERT_TRUE(database) << error;
    }
    // The clock reads nowMs at each call, so a test moves time by assigning to it, even after the
    // store was made. The writer can be replaced to simulate disk errors.
    std::unique_ptr<AlarmStore> MakeStore(RetentionLimits limits,
                                          AlarmStore::FileWriter writer = WritePrivateFile) {
        return std::make_unique<AlarmStore>(
            *database, dir.Path(), limits, [this] { return nowMs; }, std::move(writer));
    }
    // The two pictures differ by one in their fill byte, so swapping them would show. Together
    // they take twice the given bytes: Pictures(500, day) is an alarm of 1000.
    static AlarmPictures Pictures(size_t bytes, uint8_t fill) {
        return {std::vector<uint8_t>(bytes, fill), std::vector<uint8_t>(bytes, fill + 1), {}};
    }

    LogCapture log;
    ScratchDir dir;
    std::unique_ptr<Database> database;
    int64_t nowMs = 1'700'000'000'000;
};

TEST_F(AlarmStoreTest, PicturesArePrivateFilesUnderCameraAndDate) {
    auto store = MakeStore({});
    const auto first = store->Store(1000, nowMs, Pictures(100, 1));
    const auto second = store->Store(1000, nowMs, Pictures(100, 3));  // the same second
    ASSERT_TRUE(first && second);
    const auto paths = store->Paths(*first);
    const auto otherPaths = store->Paths(*second);
    ASSERT_TRUE(paths && otherPaths);
    EXPECT_NE(paths->before, otherPaths->before);

    const fs::path before = paths->before;
    // Split into components, the path starts at "alarms", so stored paths are relative to the data
    // folder and need dir.Path() in front.
    const auto parts = std::vector<fs::path>(before.begin(), before.end());
    ASSERT_EQ(parts.size(), 4u) << before;
    EXPECT_EQ(parts[0], "alarms");
    EXPECT_EQ(parts[1], "1000");
    EXPECT_EQ(parts[2].string().size(), 10u) << "a date like 2023-11-14";
    EXPECT_EQ(parts[3].string().substr(6), "-before.jpg");
    EXPECT_EQ(fs::path(paths->after).filename().string().substr(6), "-after.jpg");

    EXPECT_EQ(ModeOf(dir.Path() / paths->before), 0600u);
    EXPECT_EQ(ModeOf(dir.Path() / paths->after), 0600u);
    EXPECT_EQ(ModeOf(dir.Path() / "alarms"), 0700u);
    EXPECT_EQ(ModeOf(dir.Path() / "alarms" / "1000"), 0700u);
    EXPECT_EQ(ModeOf((dir.Path() / paths->before).parent_path()), 0700u);

    // Loads the second alarm, filled with 3 and 4, to show that it was not mixed up with the
    // first, filled with 1 and 2.
    const auto loaded = store->Load(*second);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->before, Pictures(100, 3).before);
    EXPECT_EQ(loaded->after, Pictures(100, 3).after);
}

TEST_F(AlarmStoreTest, RetentionRemovesTheOldestByAgeThenBySize) {
    RetentionLimits limits;
    limits.keepMs = 30 * kDayMs;
    limits.keepBytes = 5000;
    auto store = MakeStore(limits);
    const int64_t start = nowMs;
    std::vector<int64_t> ids;
    // Five alarms of 1000 bytes, a day apart, the first of another camera.
    for (int day = 0; day < 5; ++day) {
        nowMs = start + day * kDayMs;
        ids.push_back(*store->Store(day == 0 ? 2000 : 1000, nowMs, Pictures(500, day)));
    }
    // Five alarms of 1000 bytes make exactly 5000. All are still there, so a total equal to
    // keepBytes is allowed.
    EXPECT_EQ(store->Measure().count, 5);
    // Fetched before pruning, because Paths gives nothing once the alarm is gone.
    const auto firstPaths = store->Paths(ids[0]);

    // 31 days after the first: only it is too old; its files and empty folders go too.
    nowMs = start + 31 * kDayMs;
    // The second alarm is now exactly 30 days old and stays: only an age above keepMs counts as
    // too old.
    EXPECT_EQ(store->Prune(), 1);
    EXPECT_FALSE(store->Paths(ids[0]));
    EXPECT_FALSE(fs::exists(dir.Path() / firstPaths->before));
    EXPECT_FALSE(fs::exists(dir.Path() / "alarms" / "2000"));
    EXPECT_TRUE(store->Paths(ids[1]));

    // A new alarm of 3000 bytes: the total of 7000 is above 5000, so the two oldest go.
    const auto big = store->Store(1000, nowMs, Pictures(1500, 9));
    ASSERT_TRUE(big);
    // No Prune call is needed here, as Store applies the size limit itself. Four alarms of 1000
    // plus 3000 make 7000; removing ids[1] and ids[2] brings it to 5000, where removal stops.
    EXPECT_EQ(store->Measure().bytes, 5000);
    EXPECT_FALSE(store->Paths(ids[1]));
    EXPECT_FALSE(store->Paths(ids[2]));
    EXPECT_TRUE(store->Paths(ids[3]));
    EXPECT_TRUE(store->Paths(*big));
    EXPECT_TRUE(log.Contains("retention removed"));
}

TEST_F(AlarmStoreTest, AFullDiskKeepsNothingHalfWrittenAndSaysSo) {
    int calls = 0;
    // The writer answers with an error number, and ENOSPC is what puts the system's text into the
    // log line checked below.
    auto store = MakeStore({}, [&](const fs::path& path, std::span<const uint8_t> bytes) {
        // The first picture fits, the second finds the disk full.
        return ++calls == 1 ? WritePrivateFile(path, bytes) : ENOSPC;
    });
    EXPECT_FALSE(store->Store(1000, nowMs, Pictures(100, 1)).has_value());
    EXPECT_EQ(store->Measure().count, 0);
    size_t files = 0;
    // Walks the tree instead of asking the store, so a first picture left without a database row
    // would be found. Empty folders may remain; only regular files count.
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path() / "alarms")) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 0u);
    EXPECT_TRUE(log.Contains("not stored")) << log.All();
    EXPECT_TRUE(log.Contains("No space left on device"));
}

}  // namespace
