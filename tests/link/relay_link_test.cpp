// The link's two threads: started once, stopped with a Logout whatever state they are in.
#include "link/relay_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "relay_test_fixture.h"
#include "support/log_capture.h"

namespace {

// A link to the fake relay with fake encoders; its diagnostic lines go nowhere.
struct TestLink {
    explicit TestLink(FakeRelayServer& relay, const RelayTimings& timings = FastTimings())
        : link("127.0.0.1", relay.Port(), timings, FakeEncoderFactory(log), slot) {
        link.Session().SetDiagnosticOutput(sink.get(), sink.get());
    }
    bool Start(const std::string& cid) { return link.Start(cid, "", &events); }

    FrameSlot slot;
    EncoderLog log;
    EventRecorder events;
    std::unique_ptr<FILE, int (*)(FILE*)> sink{std::fopen("/dev/null", "w"), &std::fclose};
    RelayLink link;  // ends before the sink is closed
};

TEST(RelayLinkStop, LogoutGoesOutAndEveryThreadEnds) {
    FakeRelayServer relay;
    TestLink test(relay);
    ASSERT_TRUE(test.Start(""));
    EXPECT_FALSE(test.Start(""));
    ASSERT_TRUE(test.events.WaitFor(RelayEventCode::LoggedIn));
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 1)));
    ASSERT_TRUE(test.events.WaitFor(RelayEventCode::ViewerStarted));
    test.link.Stop();
    test.link.Stop();
    ASSERT_TRUE(relay.WaitForPeerClosed());
    auto records = relay.Records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_TRUE(records.back().message.Is(RelayMessageType::Logout));
    EXPECT_FALSE(relay.StreamBroken());
    EXPECT_EQ(test.log.created, test.log.destroyed);
}

// The relay closes the connection the moment the Logout arrives, often before the send has
// returned: the log still tells the program's own logout, never a dropped link.
TEST(RelayLinkStop, TheOwnLogoutIsLoggedAsSuch) {
    LogCapture log;
    for (int run = 0; run < 10; ++run) {
        FakeRelayServer relay;
        relay.CloseOnLogout();
        TestLink test(relay);
        ASSERT_TRUE(test.Start(""));
        ASSERT_TRUE(test.events.WaitFor(RelayEventCode::LoggedIn));
        test.link.Stop();
        ASSERT_TRUE(relay.WaitForPeerClosed());
    }
    EXPECT_EQ(log.Matching({"info relay: logged out of 127.0.0.1:"}).size(), 10u) << log.Text();
    EXPECT_TRUE(log.Matching({"dropped"}).empty()) << log.Text();
}

TEST(RelayLinkStop, AfterARefusedVersionTheLogoutStillGoesOut) {
    FakeRelayServer relay;
    relay.SetLoginWords({12});
    TestLink test(relay);
    ASSERT_TRUE(test.Start("4711"));
    ASSERT_TRUE(test.events.WaitFor(RelayEventCode::VersionRefused));
    test.link.Stop();
    ASSERT_TRUE(relay.WaitForPeerClosed());
    auto records = relay.Records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_TRUE(records.back().message.Is(RelayMessageType::Logout));
    EXPECT_EQ(CidField(records.back()), std::string("4711") + std::string(6, '\0'));
    EXPECT_EQ(relay.ConnectionCount(), 1);
}

TEST(RelayLinkStop, StopsWhileTheLoginIsUnanswered) {
    FakeRelayServer relay;
    relay.SetLoginWords({});
    RelayTimings timings = FastTimings();
    timings.loginReplyTimeoutMs = 600000;
    timings.turnMs = 600000;
    TestLink test(relay, timings);
    test.Start("");
    ASSERT_TRUE(relay.WaitForRecords(1));
    test.link.Stop();  // would hang for ten minutes if a wait ignored the stop
    EXPECT_TRUE(test.events.Events().empty());
}

}  // namespace
