// The local hub between cameras and viewers, with recorded camera links.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "hub/local_hub.h"
#include "recorded_link.h"
#include "support/child_process.h"
#include "test_relay.h"

namespace {

class HubTest : public testing::Test {
  protected:
    HubTest() : work(boost::asio::make_work_guard(io)), runner([this] { io.run(); }) {}
    ~HubTest() override {
        hub.reset();
        work.reset();
        io.stop();
        runner.join();
    }

    static Picture Frame(bool keyframe, uint8_t fill) { return FakePicture(keyframe, 100, fill); }

    LogCapture log;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread runner;
    LocalHubSettings settings;
    std::unique_ptr<LocalHub> hub = std::make_unique<LocalHub>(io, settings);
    std::shared_ptr<RecordedLink> camera = std::make_shared<RecordedLink>();
};

TEST_F(HubTest, TheCameraIsAskedOnceForManyViewersAndStoppedWhenTheLastLeaves) {
    hub->CameraArrived(1000, camera);
    auto first = std::make_shared<RecordingViewer>();
    auto second = std::make_shared<RecordingViewer>();
    const ViewerToken a = hub->Subscribe(1000, first, "phone\r\nof Anna");
    const ViewerToken b = hub->Subscribe(1000, second, "tablet");
    ASSERT_EQ(camera->Count(RelayMessageType::StartStream), 1u);
    EXPECT_EQ(camera->Records()[0].from, "phoneof Anna") << "only printable text travels";
    EXPECT_NE(camera->LastSocketID(), 0);
    hub->Unsubscribe(a);
    EXPECT_EQ(camera->Count(RelayMessageType::StopStream), 0u);
    hub->Unsubscribe(b);
    EXPECT_EQ(camera->Count(RelayMessageType::StopStream), 1u);
    hub->Unsubscribe(b);  // twice changes nothing
    EXPECT_EQ(camera->Count(RelayMessageType::StopStream), 1u);

    // A viewer that comes before the camera waits for it.
    auto early = std::make_shared<RecordingViewer>();
    hub->Subscribe(2000, early, "early");
    auto other = std::make_shared<RecordedLink>();
    hub->CameraArrived(2000, other);
    EXPECT_EQ(other->Count(RelayMessageType::StartStream), 1u);
    EXPECT_EQ(early->OnlineStates(), (std::vector<bool>{false, true}));
}

// The hub of HD frames: no keep-alive of its own (the HD connection has one), and a viewer that
// joins a running stream with nothing held to start from asks the camera for a keyframe.
TEST_F(HubTest, AnHdHubAsksForAKeyframeOnlyWhenNothingIsHeldForALateViewer) {
    LocalHubSettings hd;
    hd.playerKeepAliveMs = 0;
    LocalHub hdHub(io, hd);
    hdHub.CameraArrived(1000, camera);
    auto first = std::make_shared<RecordingViewer>();
    hdHub.Subscribe(1000, first, "first");
    auto early = std::make_shared<RecordingViewer>();
    hdHub.Subscribe(1000, early, "early");
    EXPECT_EQ(camera->Count(RelayMessageType::HdKeyframe), 1u);
    const int32_t stream = camera->LastSocketID();
    hdHub.PictureArrived(1000, stream, Frame(true, 1));
    auto late = std::make_shared<RecordingViewer>();
    hdHub.Subscribe(1000, late, "late");
    EXPECT_EQ(Fills(late->Pictures()), (std::vector<uint8_t>{1}));
    EXPECT_EQ(camera->Count(RelayMessageType::HdKeyframe), 1u);
    // With no keep-alive of its own, none comes (a timer of 0 ms would bring them without end).
    EXPECT_FALSE(
        WaitUntil([&] { return camera->Count(RelayMessageType::PlayerKeepAlive) > 0; }, 100));
    hdHub.CloseAll("the test ends");
}

TEST_F(HubTest, ALateViewerGetsTheHeldKeyframeSetAtOnceAndNothingUndecodable) {
    hub->CameraArrived(1000, camera);
    auto first = std::make_shared<RecordingViewer>();
    hub->Subscribe(1000, first, "first");
    const int32_t socketID = camera->LastSocketID();
    hub->PictureArrived(1000, socketID, Frame(false, 1));  // no keyframe to start from yet
    hub->PictureArrived(1000, socketID, Frame(true, 2));
    hub->PictureArrived(1000, socketID, Frame(false, 3));
    hub->PictureArrived(1000, socketID + 1000, Frame(true, 9));  // a stream nobody asked for
    EXPECT_EQ(Fills(first->Pictures()), (std::vector<uint8_t>{2, 3}));

    auto late = std::make_shared<RecordingViewer>();
    hub->Subscribe(1000, late, "late");
    EXPECT_EQ(Fills(late->Pictures()), (std::vector<uint8_t>{2, 3})) << "at once, in order";
    hub->PictureArrived(1000, socketID, Frame(false, 4));
    hub->PictureArrived(1000, socketID, Frame(true, 5));  // a new keyframe starts a new set
    EXPECT_EQ(Fills(late->Pictures()), (std::vector<uint8_t>{2, 3, 4, 5}));
    EXPECT_TRUE(late->Pictures()[0].keyframe);
    auto third = std::make_shared<RecordingViewer>();
    hub->Subscribe(1000, third, "third");
    EXPECT_EQ(Fills(third->Pictures()), (std::vector<uint8_t>{5}));
    // Every viewer shares one copy of a picture.
    EXPECT_EQ(first->Pictures().back().accessUnit.get(), late->Pictures().back().accessUnit.get());
}

TEST_F(HubTest, PlayerTimeoutAsksAgainWhileViewersRemain) {
    hub->CameraArrived(1000, camera);
    auto viewer = std::make_shared<RecordingViewer>();
    const ViewerToken token = hub->Subscribe(1000, viewer, "v");
    const int32_t firstStream = camera->LastSocketID();
    hub->PictureArrived(1000, firstStream, Frame(true, 1));

    hub->PlayerTimedOut(1000, firstStream + 1);  // of no stream of ours
    EXPECT_EQ(camera->Count(RelayMessageType::StartStream), 1u);
    hub->PlayerTimedOut(1000, firstStream);
    ASSERT_EQ(camera->Count(RelayMessageType::StartStream), 2u);
    const int32_t secondStream = camera->LastSocketID();
    EXPECT_NE(secondStream, firstStream);
    // What the old stream still delivers is dropped; nothing old is held for newcomers.
    hub->PictureArrived(1000, firstStream, Frame(false, 2));
    auto newcomer = std::make_shared<RecordingViewer>();
    const ViewerToken newcomerToken = hub->Subscribe(1000, newcomer, "n");
    EXPECT_TRUE(newcomer->Pictures().empty());
    EXPECT_EQ(Fills(viewer->Pictures()), (std::vector<uint8_t>{1}));

    // Without viewers a timeout is the end of it.
    hub->Unsubscribe(token);
    hub->Unsubscribe(newcomerToken);
    hub->PlayerTimedOut(1000, secondStream);
    EXPECT_EQ(camera->Count(RelayMessageType::StartStream), 2u);
}

TEST_F(HubTest, KeepAlivesGoOutWhileAnyoneWatches) {
    hub.reset();
    settings.playerKeepAliveMs = 5;
    hub = std::make_unique<LocalHub>(io, settings);
    hub->CameraArrived(1000, camera);
    auto viewer = std::make_shared<RecordingViewer>();
    const ViewerToken token = hub->Subscribe(1000, viewer, "v");
    EXPECT_TRUE(
        WaitUntil([&] { return camera->Count(RelayMessageType::PlayerKeepAlive) >= 3; }, 5000));
    hub->Unsubscribe(token);
    const size_t after = camera->Count(RelayMessageType::PlayerKeepAlive);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a dozen periods
    EXPECT_EQ(camera->Count(RelayMessageType::PlayerKeepAlive), after);
}

TEST_F(HubTest, ALoginWithTheSameCidReplacesTheOldConnection) {
    auto newer = std::make_shared<RecordedLink>();
    newer->peer = "198.51.100.7:6000";
    hub->CameraArrived(1000, camera);
    auto viewer = std::make_shared<RecordingViewer>();
    hub->Subscribe(1000, viewer, "v");
    hub->CameraArrived(1000, newer);
    EXPECT_FALSE(camera->ClosedBecause().empty());
    EXPECT_TRUE(log.Contains("198.51.100.7:6000 replaces the connection from 192.0.2.1:5000"));
    EXPECT_EQ(newer->Count(RelayMessageType::StartStream), 1u) << "the watching viewer moves";
    // The old connection's end does not take the new one offline.
    hub->CameraLeft(1000, camera.get());
    EXPECT_TRUE(hub->IsOnline(1000));
    EXPECT_TRUE(hub->OrderShutdown(1000));
    EXPECT_EQ(newer->Count(RelayMessageType::RemoteShutdown), 1u);
    hub->CameraLeft(1000, newer.get());
    EXPECT_FALSE(hub->IsOnline(1000));
    EXPECT_FALSE(hub->OrderShutdown(1000));
    EXPECT_EQ(viewer->OnlineStates(), (std::vector<bool>{true, true, false}));
}

}  // namespace
