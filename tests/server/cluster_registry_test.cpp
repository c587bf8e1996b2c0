// The CID registry of relay nodes that share their cameras: the real allocation code on two
// connections ("nodes") to a real nats-server with JetStream, each node with its own SQLite.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "cluster/cluster_registry.h"
#include "nats_server.h"
#include "test_relay.h"

namespace {

// What one node needs for its registry.
struct RegistryNode {
    // urls: the NATS server(s), comma-separated; replicas: of the bucket (3 on a cluster).
    RegistryNode(const std::string& urls, const std::filesystem::path& folder,
                 const std::string& name, CidDraw draw = DrawCid, int replicas = 1) {
        std::string error;
        NatsSettings settings;
        settings.servers = SplitServerList(urls);
        settings.nodeName = name;
        settings.reconnectWaitMs = 100;
        client = NatsClient::Connect(settings, error);
        EXPECT_TRUE(client) << error;
        if (!client) {
            return;
        }
        KvBucketSettings cameras;
        cameras.name = "ostavel_cameras";
        cameras.replicas = replicas;
        bucket = KvBucket::Open(*client, cameras, error);
        EXPECT_TRUE(bucket) << error;
        std::filesystem::create_directories(folder / name);
        database = Database::Open((folder / name / "relay.db").string(), error);
        EXPECT_TRUE(database) << error;
        local = std::make_unique<CidRegistry>(*database, [] { return int64_t{1'700'000'000'000}; });
        registry = std::make_unique<ClusterRegistry>(
            *bucket, *local, name, [] { return int64_t{1'700'000'000'000}; }, std::move(draw));
    }
    bool Ready() const { return registry != nullptr; }

    std::unique_ptr<NatsClient> client;
    std::unique_ptr<KvBucket> bucket;
    std::unique_ptr<Database> database;
    std::unique_ptr<CidRegistry> local;
    std::unique_ptr<ClusterRegistry> registry;
};

class ClusterRegistryTest : public testing::Test {
  protected:
    LogCapture log;
    ScratchDir dir;
    NatsServer nats{dir.Path()};
};

// Both nodes draw the same numbers in the same order and ask at the same moment, so that every
// round is a race for one number: the node that loses it draws again and still gets a CID, and
// no CID is given twice.
void AssignRacing(const std::string& urls, const std::filesystem::path& folder, int replicas,
                  int rounds) {
    std::vector<int32_t> numbers;
    numbers.reserve(2 * static_cast<size_t>(rounds) + size_t{4} * kCidDraws);
    for (int i = 0; i < 2 * rounds + 4 * kCidDraws; ++i) {
        numbers.push_back(kFirstDrawnCid + 7 * i);
    }
    int drawnA = 0;
    int drawnB = 0;
    RegistryNode a(urls, folder, "a", DrawingInTurn(numbers, &drawnA), replicas);
    RegistryNode b(urls, folder, "b", DrawingInTurn(numbers, &drawnB), replicas);
    ASSERT_TRUE(a.Ready() && b.Ready());
    std::vector<int32_t> fromA;
    std::vector<int32_t> fromB;
    std::barrier together(2);
    auto ask = [&](ClusterRegistry& registry, std::vector<int32_t>& out) {
        for (int round = 0; round < rounds; ++round) {
            together.arrive_and_wait();
            out.push_back(registry.Assign());
        }
    };
    std::thread first(ask, std::ref(*a.registry), std::ref(fromA));
    std::thread second(ask, std::ref(*b.registry), std::ref(fromB));
    first.join();
    second.join();

    std::set<int32_t> all(fromA.begin(), fromA.end());
    all.insert(fromB.begin(), fromB.end());
    EXPECT_EQ(all.count(0), 0u) << "a node got no CID";
    EXPECT_EQ(all.size(), size_t{2} * static_cast<size_t>(rounds)) << "a CID was handed out twice";
    EXPECT_GE(drawnA + drawnB, 3 * rounds) << "the nodes did not race";
    // Every one is registered, and each node knows the other's.
    for (int32_t cid : {fromA.front(), fromA.back()}) {
        EXPECT_TRUE(b.registry->Find(cid).has_value()) << cid;
    }
    for (int32_t cid : {fromB.front(), fromB.back()}) {
        EXPECT_TRUE(a.registry->Find(cid).has_value()) << cid;
    }
}

TEST_F(ClusterRegistryTest, TwoNodesDrawingTheSameNumberAtOnceBothGetACid) {
    ASSERT_TRUE(nats.Ready()) << nats.Log();
    AssignRacing(nats.Url(), dir.Path(), 1, 500);
}

// Three NATS servers and a bucket with three copies: a lost race shows there as a bare
// "Error" from the library, which is a lost race all the same.
TEST(ClusterRegistryR3, TwoNodesDrawingTheSameNumberAtOnceBothGetACid) {
    LogCapture log;
    ScratchDir dir;
    NatsCluster nats(dir.Path());
    ASSERT_TRUE(nats.Ready()) << nats.Log();
    AssignRacing(nats.Urls(), dir.Path(), 3, 200);
    EXPECT_FALSE(log.Contains("no CID could be reserved")) << log.All();
}

TEST_F(ClusterRegistryTest, ACameraKnownAtOneNodeIsKnownAtTheOtherWithItsPasswordHash) {
    ASSERT_TRUE(nats.Ready()) << nats.Log();
    RegistryNode a(nats.Url(), dir.Path(), "a", DrawingInTurn({1000, 4711, 555555555}));
    RegistryNode b(nats.Url(), dir.Path(), "b");
    ASSERT_TRUE(a.Ready() && b.Ready());

    EXPECT_EQ(a.registry->Claim(1000), CameraRegistry::ClaimResult::Registered);
    EXPECT_EQ(b.registry->Claim(1000), CameraRegistry::ClaimResult::Known);
    EXPECT_EQ(b.registry->Claim(4711), CameraRegistry::ClaimResult::Registered);
    // Numbers cameras brought themselves are not handed out.
    EXPECT_EQ(a.registry->Assign(), 555555555);
    a.registry->StorePasswordHash(1000, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
    const auto atB = b.registry->Find(1000);
    ASSERT_TRUE(atB.has_value());
    EXPECT_EQ(atB->passwordHash, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
    EXPECT_FALSE(b.registry->Find(999).has_value());

    // The online record names the node, and only that node removes it.
    a.registry->MarkOnline(4711);
    EXPECT_EQ(b.registry->OnlineNode(4711), "a");
    b.registry->MarkOffline(4711);
    EXPECT_EQ(b.registry->OnlineNode(4711), "a");
    a.registry->MarkOffline(4711);
    EXPECT_EQ(b.registry->OnlineNode(4711), "");

    // A node killed with cameras online removes what it left at its next start, and only that.
    a.registry->MarkOnline(1000);
    a.registry->MarkOnline(555555555);
    b.registry->MarkOnline(4711);
    EXPECT_EQ(a.registry->ForgetOwnOnlineRecords(), 2u);
    EXPECT_EQ(b.registry->OnlineNode(1000), "");
    EXPECT_EQ(a.registry->OnlineNode(4711), "b");
}

TEST_F(ClusterRegistryTest, WhileNatsIsAwayKnownCamerasStayAndTheBucketLearnsOfThemLater) {
    ASSERT_TRUE(nats.Ready()) << nats.Log();
    RegistryNode a(nats.Url(), dir.Path(), "a", DrawingInTurn({300000000, 300000001}));
    RegistryNode b(nats.Url(), dir.Path(), "b", DrawingInTurn({300000000, 300000002}));
    ASSERT_TRUE(a.Ready() && b.Ready());
    ASSERT_EQ(a.registry->Assign(), 300000000);

    nats.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !a.client->Connected(); }, 10000));
    // A known camera logs in again; a new one gets no number while nobody can say which is free.
    EXPECT_EQ(a.registry->Claim(300000000), CameraRegistry::ClaimResult::Known);
    EXPECT_EQ(a.registry->Assign(), 0);
    a.registry->StorePasswordHash(300000000, "$argon2id$v=19$m=8,t=1,p=1$bmV3$bmV3");
    const auto meanwhile = a.registry->Find(300000000);
    ASSERT_TRUE(meanwhile.has_value()) << "the node's own copy answers";
    EXPECT_EQ(meanwhile->passwordHash, "$argon2id$v=19$m=8,t=1,p=1$bmV3$bmV3");

    ASSERT_TRUE(nats.Start()) << nats.Log();
    ASSERT_TRUE(WaitUntil([&] { return a.client->Connected() && b.client->Connected(); }, 15000));
    a.registry->WriteBack();
    const auto atB = b.registry->Find(300000000);
    ASSERT_TRUE(atB.has_value());
    EXPECT_EQ(atB->passwordHash, "$argon2id$v=19$m=8,t=1,p=1$bmV3$bmV3");
    EXPECT_EQ(b.registry->Assign(), 300000002) << "the reserved CID survived in NATS's storage";
}

}  // namespace
