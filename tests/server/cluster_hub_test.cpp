// The hub of relay nodes that share cameras, three nodes in this process on a real nats-server:
// recorded camera links at one node, recording viewers at the others. Leases are renewed
// every 100 ms and end after 1 s, so a node that dies is noticed within a second or two.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "cluster/nats_hub.h"
#include "nats_server.h"
#include "recorded_link.h"
#include "test_relay.h"

namespace {

class HubNode {
  public:
    HubNode(const NatsServer& nats, const std::string& name)
        : work_(boost::asio::make_work_guard(io)), runner_([this] { io.run(); }) {
        NatsSettings settings;
        settings.servers = {nats.Url()};
        settings.nodeName = name;
        settings.reconnectWaitMs = 100;
        std::string error;
        client = NatsClient::Connect(settings, error);
        EXPECT_TRUE(client) << error;
        NatsHubSettings hubSettings;
        hubSettings.leaseRenewMs = 100;
        hubSettings.leaseMs = 1000;
        if (client) {
            hub = std::make_unique<NatsHub>(io, local, *client, hubSettings);
            hub->Start();
        }
    }
    ~HubNode() {
        if (hub) {
            hub->Stop();
        }
        Shut();
    }
    // Ends the node the way a killed process ends: no goodbye on NATS.
    void Die() {
        client->Close();
        Shut();
    }

    boost::asio::io_context io;
    LocalHub local{io, LocalHubSettings{}};
    std::unique_ptr<NatsClient> client;
    std::unique_ptr<NatsHub> hub;

  private:
    void Shut() {
        work_.reset();
        io.stop();
        if (runner_.joinable()) {
            runner_.join();
        }
    }
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread runner_;
};

Picture Frame(bool keyframe, uint8_t fill) {
    return FakePicture(keyframe, 2000, fill);
}

bool LastOnline(const RecordingViewer& viewer, bool online) {
    const std::vector<bool> states = viewer.OnlineStates();
    return !states.empty() && states.back() == online;
}

class ClusterHubTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(nats.Ready()) << nats.Log(); }

    // The camera at `at` streams once a node asked for it: waits for its StartStream.
    int32_t AwaitStart(const RecordedLink& link, size_t starts = 1) {
        EXPECT_TRUE(
            WaitUntil([&] { return link.Count(RelayMessageType::StartStream) >= starts; }, 5000));
        return link.LastSocketID();
    }

    LogCapture log;
    ScratchDir dir;
    NatsServer nats{dir.Path()};
};

TEST_F(ClusterHubTest, ViewersAtOtherNodesGetTheCameraWhileTheyWatchAndLateOnesStartAtOnce) {
    HubNode a(nats, "a");
    HubNode b(nats, "b");
    HubNode c(nats, "c");
    auto camera = std::make_shared<RecordedLink>();
    a.hub->CameraArrived(1000, camera);

    auto first = std::make_shared<RecordingViewer>();
    const ViewerToken firstToken = b.hub->Subscribe(1000, first, "phone");
    const int32_t socketID = AwaitStart(*camera);
    EXPECT_EQ(camera->Records().front().from, "relay node b");
    EXPECT_TRUE(WaitUntil([&] { return LastOnline(*first, true); }, 5000));

    a.hub->PictureArrived(1000, socketID, Frame(true, 1));
    a.hub->PictureArrived(1000, socketID, Frame(false, 2));
    a.hub->PictureArrived(1000, socketID, Frame(false, 3));
    ASSERT_TRUE(first->WaitForPictures(3));
    EXPECT_EQ(Fills(first->Pictures()), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(first->Pictures()[0].keyframe);
    EXPECT_FALSE(first->Pictures()[1].keyframe);
    EXPECT_EQ(*first->Pictures()[2].accessUnit, *Frame(false, 3).accessUnit);

    // Late viewers get the keyframe and what followed it at once, at a node already watching
    // and at one that begins to: no new picture of the camera is needed.
    auto second = std::make_shared<RecordingViewer>();
    const ViewerToken secondToken = b.hub->Subscribe(1000, second, "tablet");
    auto third = std::make_shared<RecordingViewer>();
    const ViewerToken thirdToken = c.hub->Subscribe(1000, third, "laptop");
    ASSERT_TRUE(second->WaitForPictures(3));
    ASSERT_TRUE(third->WaitForPictures(3)) << log.All();
    EXPECT_EQ(Fills(second->Pictures()), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(Fills(third->Pictures()), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(camera->Count(RelayMessageType::StartStream), 1u) << "asked once for all";

    // After the replay the live pictures follow, once each.
    a.hub->PictureArrived(1000, socketID, Frame(false, 4));
    ASSERT_TRUE(third->WaitForPictures(4));
    ASSERT_TRUE(first->WaitForPictures(4));
    EXPECT_EQ(Fills(third->Pictures()), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(Fills(first->Pictures()), (std::vector<uint8_t>{1, 2, 3, 4}));

    // The camera streams while anyone anywhere watches, and stops after the last.
    b.hub->Unsubscribe(firstToken);
    b.hub->Unsubscribe(secondToken);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(camera->Count(RelayMessageType::StopStream), 0u) << "node c still watches";
    EXPECT_GE(camera->Count(RelayMessageType::PlayerKeepAlive) +
                  camera->Count(RelayMessageType::StartStream),
              1u);
    c.hub->Unsubscribe(thirdToken);
    EXPECT_TRUE(WaitUntil([&] { return camera->Count(RelayMessageType::StopStream) == 1; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return a.hub->OfferedCount() == 0; }, 5000));
}

TEST_F(ClusterHubTest, ANodeThatDiesWhileWatchingDoesNotKeepTheCameraStreaming) {
    HubNode a(nats, "a");
    auto camera = std::make_shared<RecordedLink>();
    a.hub->CameraArrived(1000, camera);
    {
        HubNode b(nats, "b");
        auto viewer = std::make_shared<RecordingViewer>();
        b.hub->Subscribe(1000, viewer, "phone");
        AwaitStart(*camera);
        b.Die();
        // Its lease is not renewed and ends; nothing else tells node a.
        EXPECT_TRUE(
            WaitUntil([&] { return camera->Count(RelayMessageType::StopStream) == 1; }, 5000));
        EXPECT_TRUE(log.Contains("CID 1000: the lease of node b ended unrenewed")) << log.All();
    }
    EXPECT_EQ(a.hub->OfferedCount(), 0u);
}

TEST_F(ClusterHubTest, OrdersAndTheOnlineStateReachTheNodeThatHoldsTheCamera) {
    HubNode a(nats, "a");
    HubNode b(nats, "b");
    auto camera = std::make_shared<RecordedLink>();
    a.hub->CameraArrived(1000, camera);
    EXPECT_TRUE(b.hub->IsOnline(1000));
    EXPECT_FALSE(b.hub->IsOnline(2000));
    EXPECT_TRUE(b.hub->OrderShutdown(1000));
    EXPECT_TRUE(
        WaitUntil([&] { return camera->Count(RelayMessageType::RemoteShutdown) == 1; }, 5000));
    EXPECT_FALSE(b.hub->OrderShutdown(2000));

    // A viewer at b hears when the camera leaves node a and comes back.
    auto viewer = std::make_shared<RecordingViewer>();
    b.hub->Subscribe(1000, viewer, "phone");
    EXPECT_TRUE(WaitUntil([&] { return LastOnline(*viewer, true); }, 5000));
    a.hub->CameraLeft(1000, camera.get());
    EXPECT_TRUE(WaitUntil([&] { return LastOnline(*viewer, false); }, 5000));
    EXPECT_FALSE(b.hub->IsOnline(1000));
    auto again = std::make_shared<RecordedLink>();
    a.hub->CameraArrived(1000, again);
    EXPECT_TRUE(WaitUntil([&] { return LastOnline(*viewer, true); }, 5000));
    AwaitStart(*again);
}

TEST_F(ClusterHubTest, ACameraThatMovesToAnotherNodeIsWatchedThereWithTheOldConnectionClosed) {
    HubNode a(nats, "a");
    HubNode b(nats, "b");
    HubNode c(nats, "c");
    auto atA = std::make_shared<RecordedLink>();
    a.hub->CameraArrived(1000, atA);
    auto remote = std::make_shared<RecordingViewer>();
    c.hub->Subscribe(1000, remote, "phone");
    auto nearby = std::make_shared<RecordingViewer>();
    b.hub->Subscribe(1000, nearby, "tablet");
    const int32_t first = AwaitStart(*atA);
    a.hub->PictureArrived(1000, first, Frame(true, 1));
    ASSERT_TRUE(remote->WaitForPictures(1));
    ASSERT_TRUE(nearby->WaitForPictures(1));

    // The camera logs in at b (its connection to a may still look open to a).
    auto atB = std::make_shared<RecordedLink>();
    b.hub->CameraArrived(1000, atB);
    EXPECT_TRUE(WaitUntil(
        [&] { return atA->ClosedBecause() == "its CID logged in at relay node b"; }, 5000));
    a.hub->CameraLeft(1000, atA.get());
    const int32_t second = AwaitStart(*atB);
    // The first picture of the new stream is a keyframe; older stray pictures are no use.
    b.hub->PictureArrived(1000, second, Frame(false, 7));
    b.hub->PictureArrived(1000, second, Frame(true, 8));
    b.hub->PictureArrived(1000, second, Frame(false, 9));
    ASSERT_TRUE(remote->WaitForPictures(3)) << log.All();
    ASSERT_TRUE(nearby->WaitForPictures(3));
    EXPECT_EQ(Fills(remote->Pictures()), (std::vector<uint8_t>{1, 8, 9}));
    EXPECT_EQ(Fills(nearby->Pictures()), (std::vector<uint8_t>{1, 8, 9}));
    EXPECT_TRUE(LastOnline(*remote, true));
}

TEST_F(ClusterHubTest, WithoutNatsANodeServesItsOwnCamerasToItsOwnViewers) {
    HubNode a(nats, "a");
    HubNode b(nats, "b");
    auto atA = std::make_shared<RecordedLink>();
    a.hub->CameraArrived(1000, atA);
    auto atB = std::make_shared<RecordedLink>();
    b.hub->CameraArrived(2000, atB);
    auto ownViewer = std::make_shared<RecordingViewer>();
    b.hub->Subscribe(2000, ownViewer, "phone");
    auto otherViewer = std::make_shared<RecordingViewer>();
    b.hub->Subscribe(1000, otherViewer, "tablet");
    const int32_t own = AwaitStart(*atB);
    AwaitStart(*atA);
    EXPECT_TRUE(WaitUntil([&] { return LastOnline(*otherViewer, true); }, 5000));

    nats.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !b.client->Connected(); }, 10000));
    // The camera of the other node cannot be reached; this node's own one is watched on.
    EXPECT_TRUE(WaitUntil([&] { return LastOnline(*otherViewer, false); }, 5000));
    b.hub->PictureArrived(2000, own, Frame(true, 1));
    b.hub->PictureArrived(2000, own, Frame(false, 2));
    ASSERT_TRUE(ownViewer->WaitForPictures(2));
    EXPECT_TRUE(LastOnline(*ownViewer, true));

    // NATS is back: the other node's camera is watched again by itself.
    ASSERT_TRUE(nats.Start()) << nats.Log();
    EXPECT_TRUE(WaitUntil([&] { return LastOnline(*otherViewer, true); }, 15000)) << log.All();
    const size_t before =
        atA->Count(RelayMessageType::StartStream) + atA->Count(RelayMessageType::PlayerKeepAlive);
    const int32_t socketID = atA->LastSocketID();
    a.hub->PictureArrived(1000, socketID, Frame(true, 5));
    EXPECT_TRUE(otherViewer->WaitForPictures(1, 5000)) << log.All() << before;
}

}  // namespace
