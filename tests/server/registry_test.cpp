// The CID registry and the password hashes, on a real SQLite file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "store/cid_registry.h"
#include "store/password_keeper.h"
#include "support/text_file.h"
#include "test_relay.h"

namespace {

// Each test gets its own folder and database file, and a clock that stands still until the test
// moves nowMs. The members are declared so that destruction runs from keeper to registry to
// database, each going before what it was built on.
class RegistryTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(PasswordHasher::Initialise());
        Reopen();
    }
    // Tears down in the order of use, keeper, registry, database, because each holds on to the
    // next; then builds them up again the other way round on the same file.
    void Reopen() {
        keeper.reset();
        registry.reset();
        database.reset();
        std::string error;
        database = Database::Open((dir.Path() / "relay.db").string(), error);
        // A failure here returns from Reopen() only, with registry and keeper still null; as it is
        // a fatal failure during SetUp, googletest then skips the test body.
        ASSERT_TRUE(database) << error;
        // The lambda reads nowMs at each call, so a test changes the registry's time by changing
        // the member.
        registry = std::make_unique<CidRegistry>(*database, [this] { return nowMs; });
        keeper = std::make_unique<PasswordKeeper>(*registry,
                                                  PasswordHasher(PasswordHasher::Cost::Minimal));
    }

    LogCapture log;
    ScratchDir dir;
    int64_t nowMs = 1'700'000'000'000;
    std::unique_ptr<Database> database;
    std::unique_ptr<CidRegistry> registry;
    std::unique_ptr<PasswordKeeper> keeper;
};

TEST_F(RegistryTest, ANewCidIsDrawnAgainWhileTheDrawnOneIsTaken) {
    registry = std::make_unique<CidRegistry>(
        *database, [this] { return nowMs; },
        DrawingInTurn({200000000, 300000000, 300000000, 200000000, 300000001}));
    // A camera that brings a number of its own keeps it, and that number is never drawn.
    EXPECT_EQ(registry->Claim(200000000), CidRegistry::ClaimResult::Registered);
    // 4711 is far below the nine-digit numbers that are drawn: a number brought by a camera is
    // accepted outside that range too.
    EXPECT_EQ(registry->Claim(4711), CidRegistry::ClaimResult::Registered);
    // The first draw, 200000000, was claimed above, so the second one is given out.
    EXPECT_EQ(registry->Assign(), 300000000);
    // Goes on in the same list: 300000000 and 200000000 are both taken by now, which leaves
    // 300000001.
    EXPECT_EQ(registry->Assign(), 300000001);
    EXPECT_EQ(registry->Claim(300000000), CidRegistry::ClaimResult::Known);

    // What is stored survives a restart: its numbers are still taken.
    int drawn = 0;
    // A new registry on the same database has to learn the taken numbers from the stored rows.
    // 300000001 and 4711 are refused, so the third draw is the first free one and drawn ends at 3.
    registry = std::make_unique<CidRegistry>(
        *database, [this] { return nowMs; }, DrawingInTurn({300000001, 4711, 900000000}, &drawn));
    EXPECT_EQ(registry->Assign(), 900000000);
    EXPECT_EQ(drawn, 3);
    EXPECT_FALSE(registry->Find(999).has_value());

    // When every draw is taken the registry gives up instead of looping on.
    drawn = 0;
    // 900000000 was given out just above, so each draw fails. The list is five longer than the
    // limit, so that drawn shows the registry stopping by its own limit and not for want of
    // numbers.
    registry = std::make_unique<CidRegistry>(
        *database, [this] { return nowMs; },
        DrawingInTurn(std::vector<int32_t>(kCidDraws + 5, 900000000), &drawn));
    // 0 is the answer for "no number", so a caller has to check for it before using the result as
    // a CID.
    EXPECT_EQ(registry->Assign(), 0);
    EXPECT_EQ(drawn, kCidDraws);
    EXPECT_TRUE(log.Contains("no free CID in"));
}

TEST_F(RegistryTest, DrawnCidsHaveNineDigitsAndFollowNoOrder) {
    constexpr int kCameras = 2000;
    std::vector<int32_t> given;
    given.reserve(kCameras);
    for (int i = 0; i < kCameras; ++i) {
        given.push_back(registry->Assign());
    }
    const std::set<int32_t> distinct(given.begin(), given.end());
    EXPECT_EQ(distinct.size(), given.size());
    EXPECT_GE(*distinct.begin(), kFirstDrawnCid);
    EXPECT_LE(*distinct.rbegin(), kLastDrawnCid);
    // Spread over the whole range, and no camera's number is the one before it plus one.
    EXPECT_LT(*distinct.begin(), 200000000);
    // With 2000 even draws over the nine-digit numbers, about 220 fall into each hundred million,
    // so an empty lowest or highest band means that the draws are not spread.
    EXPECT_GT(*distinct.rbegin(), 900000000);
    for (size_t i = 1; i < given.size(); ++i) {
        // Checks neighbours in the order given, not in the sorted set, where close numbers would
        // prove nothing.
        EXPECT_NE(given[i], given[i - 1] + 1) << i;
    }
    for (int32_t cid : {given.front(), given.back()}) {
        EXPECT_EQ(registry->Claim(cid), CidRegistry::ClaimResult::Known);
    }
}

TEST_F(RegistryTest, FirstAndLastSeenFollowTheClock) {
    const int32_t cid = registry->Assign();
    nowMs += 60'000;
    EXPECT_EQ(registry->Claim(cid), CidRegistry::ClaimResult::Known);
    nowMs += 5'000;
    // Seen() moves only the last time. The start value plus 60 s plus 5 s gives the
    // 1'700'000'065'000 expected below, while the first time stays at the moment of Assign().
    registry->Seen(cid);
    const auto entry = registry->Find(cid);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->firstSeenMs, 1'700'000'000'000);
    EXPECT_EQ(entry->lastSeenMs, 1'700'000'065'000);
}

TEST_F(RegistryTest, OnlyASaltedHashOfTheLastPasswordIsKept) {
    const int32_t first = registry->Assign();
    const int32_t second = registry->Assign();
    keeper->Remember(first, "Secret4711");
    keeper->Remember(second, "Secret4711");
    // Remember() leaves the hashing to be done later, so the stored hash may be read only after
    // this wait.
    ASSERT_TRUE(keeper->WaitIdle(10000));
    const std::string firstHash = registry->Find(first)->passwordHash;
    const std::string secondHash = registry->Find(second)->passwordHash;
    const PasswordHasher hasher(PasswordHasher::Cost::Minimal);
    EXPECT_TRUE(hasher.Verify(firstHash, "Secret4711"));
    EXPECT_FALSE(hasher.Verify(firstHash, "secret4711"));
    EXPECT_NE(firstHash, secondHash) << "the same password must not give the same hash";

    // The same password again keeps the hash; a new one replaces it.
    keeper->Remember(first, "Secret4711");
    ASSERT_TRUE(keeper->WaitIdle(10000));
    // Salting gives a new hash each time a password is hashed, so an equal string shows that the
    // old hash was kept and not written anew.
    EXPECT_EQ(registry->Find(first)->passwordHash, firstHash);
    keeper->Remember(first, "Other");
    ASSERT_TRUE(keeper->WaitIdle(10000));
    EXPECT_TRUE(hasher.Verify(registry->Find(first)->passwordHash, "Other"));

    // Nowhere on disk, nor in the log, is a password in the clear.
    keeper.reset();
    // Closed before the files are read, so that the search runs over what the database leaves on
    // disk.
    database.reset();
    // SQLite in WAL mode may hold recent pages in the -wal file beside the database, so searching
    // relay.db alone could miss a password.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string bytes = ReadTextFile(dir.Path() / (std::string("relay.db") + suffix));
        EXPECT_EQ(bytes.find("Secret4711"), std::string::npos) << suffix;
        EXPECT_EQ(bytes.find("Other"), std::string::npos) << suffix;
    }
    EXPECT_EQ(log.All().find("Secret4711"), std::string::npos);
}

TEST(DatabaseOpen, AFileThatIsNoDatabaseOrCannotBeMadeIsNamed) {
    ScratchDir dir;
    const auto garbage = dir.Path() / "garbage.db";
    std::ofstream(garbage) << std::string(8192, 'x');
    // Two ways to fail: a file whose content is not SQLite's, and a path whose parent folder does
    // not exist.
    for (const auto& path : {garbage, dir.Path() / "missing-folder" / "relay.db"}) {
        std::string error;
        EXPECT_EQ(Database::Open(path.string(), error), nullptr);
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
    }
}

}  // namespace
