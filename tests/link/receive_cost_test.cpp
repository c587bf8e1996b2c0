// What a relay that sends a flood costs the receiving thread. Every recv() of this test
// program goes through the counter below (it stands in front of the C library's), and the
// calls on the camera's end of the connection are counted.
// This file defines recv itself: the C library's checked inline recv must not be there too.
#undef _FORTIFY_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <vector>

#include "relay_test_fixture.h"

namespace {

// The relay port whose peers' receives are counted; 0 counts nothing.
std::atomic<int> countedRelayPort{0};
std::atomic<int> receivesFromRelay{0};

bool ConnectedToRelay(int fd) {
    const int port = countedRelayPort.load();
    if (port == 0) {
        return false;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           peer.sin_family == AF_INET && ntohs(peer.sin_port) == port;
}

}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    using Receive = ssize_t (*)(int, void*, size_t, int);
    static const auto next = reinterpret_cast<Receive>(::dlsym(RTLD_NEXT, "recv"));
    if (ConnectedToRelay(fd)) {
        ++receivesFromRelay;
    }
    return next(fd, buffer, length, flags);
}

namespace {

TEST(RelayReceiveCost, AFloodIsReadManyRecordsAtATimeAndEachIsActedOnOnce) {
    FakeRelayServer relay;
    SessionRunner runner(relay.Port());
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    constexpr int kViewers = 1500;
    std::vector<uint8_t> flood;
    for (int i = 0; i < kViewers; ++i) {
        for (RelayMessageType type :
             {RelayMessageType::StartStream, RelayMessageType::StopStream}) {
            const RecordBytes bytes = PackRelayMessage(ServerRecord(type, i));
            flood.insert(flood.end(), bytes.begin(), bytes.end());
        }
    }
    receivesFromRelay = 0;
    countedRelayPort = relay.Port();
    ASSERT_TRUE(relay.Send(flood));
    EXPECT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStopped, kViewers, 20000));
    countedRelayPort = 0;
    EXPECT_EQ(runner.events.Count(RelayEventCode::ViewerStarted), kViewers);
    EXPECT_EQ(runner.events.Count(RelayEventCode::ViewerStopped), kViewers);
    // One receive per record would be 3000; a buffer of records takes a hundred at a time.
    EXPECT_LT(receivesFromRelay.load(), 2 * kViewers / 10) << "receives for 3000 records";
    EXPECT_GT(receivesFromRelay.load(), 0) << "the counter saw nothing";
    runner.Stop();
}

}  // namespace
