// The link's two threads: started once, stopped with a Logout whatever state they are in.
#include "relay/relay_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "relay_test_fixture.h"

namespace {

TEST(RelayLinkStop, LogoutGoesOutAndEveryThreadEnds) {
    FakeRelayServer relay;
    FrameSlot slot;
    EncoderLog log;
    // The link gets the recorder as a plain pointer, so it must outlive the link's threads;
    // declared earlier, it is destroyed later.
    EventRecorder events;
    RelayLink link("127.0.0.1", relay.Port(), FastTimings(), FakeEncoderFactory(log), slot);
    FILE* sink = std::fopen("/dev/null", "w");
    link.Session().SetDiagnosticOutput(sink, sink);
    ASSERT_TRUE(link.Start("", "", &EventRecorder::Callback, &events));
    EXPECT_FALSE(link.Start("", "", &EventRecorder::Callback, &events));
    ASSERT_TRUE(events.WaitFor(LoggedIn));
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 1)));
    // Waits until a viewer is running, so that Stop has an active stream to end as well as a
    // login.
    ASSERT_TRUE(events.WaitFor(ViewerStarted));
    link.Stop();
    link.Stop();
    ASSERT_TRUE(relay.WaitForPeerClosed());
    auto records = relay.Records();
    ASSERT_GE(records.size(), 2u);
    // The Logout must be the last record: nothing from the stream may follow it, and none may be
    // cut off halfway.
    EXPECT_TRUE(records.back().message.Is(RelayMessageType::Logout));
    EXPECT_FALSE(relay.StreamBroken());
    EXPECT_EQ(log.created, log.destroyed);
    // Closed after Stop, when no thread of the link is left to print to it.
    std::fclose(sink);
}

TEST(RelayLinkStop, AfterARefusedVersionTheLogoutStillGoesOut) {
    FakeRelayServer relay;
    // Version 12 is newer than the link's own 11 and makes it refuse.
    relay.SetLoginWords({12});
    FrameSlot slot;
    EncoderLog log;
    EventRecorder events;
    RelayLink link("127.0.0.1", relay.Port(), FastTimings(), FakeEncoderFactory(log), slot);
    FILE* sink = std::fopen("/dev/null", "w");
    link.Session().SetDiagnosticOutput(sink, sink);
    ASSERT_TRUE(link.Start("4711", "", &EventRecorder::Callback, &events));
    ASSERT_TRUE(events.WaitFor(VersionRefused));
    link.Stop();
    ASSERT_TRUE(relay.WaitForPeerClosed());
    auto records = relay.Records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_TRUE(records.back().message.Is(RelayMessageType::Logout));
    // The Logout names the camera in the ten-byte CID field, filled up with zeros as in a login.
    EXPECT_EQ(CidField(records.back()), std::string("4711") + std::string(6, '\0'));
    // One connection in total: a refused version must not lead to another attempt.
    EXPECT_EQ(relay.ConnectionCount(), 1);
    std::fclose(sink);
}

TEST(RelayLinkStop, StopsWhileTheLoginIsUnanswered) {
    FakeRelayServer relay;
    // With no reply words the server leaves the login unanswered.
    relay.SetLoginWords({});
    FrameSlot slot;
    EncoderLog log;
    EventRecorder events;
    RelayTimings timings = FastTimings();
    timings.loginReplyTimeoutMs = 600000;
    timings.turnMs = 600000;
    RelayLink link("127.0.0.1", relay.Port(), timings, FakeEncoderFactory(log), slot);
    FILE* sink = std::fopen("/dev/null", "w");
    link.Session().SetDiagnosticOutput(sink, sink);
    link.Start("", "", &EventRecorder::Callback, &events);
    // Once the login has arrived the link is waiting for its reply, which is the state Stop has to
    // break into.
    ASSERT_TRUE(relay.WaitForRecords(1));
    link.Stop();  // would hang for ten minutes if a wait ignored the stop
    // A login cut short by Stop is neither a success nor a failure, so nothing is reported.
    EXPECT_TRUE(events.Events().empty());
    std::fclose(sink);
}

}  // namespace
