// The sender's turns allocate nothing: its copies and the slot buffers are made once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "relay_test_fixture.h"

namespace {
thread_local bool countAllocations = false;
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (countAllocations) {
        ++allocations;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
// Replaced as a pair, so that every allocator (sanitizers' too) sees matching calls. GCC
// warns on free() inside a replaced operator delete although the pair matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

TEST(RelaySenderAllocation, TurnsAllocateNothing) {
    FakeRelayServer relay;
    SessionRunner runner(relay.Port());
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    runner.sender = std::thread([&] {
        countAllocations = true;
        runner.session.RunRelaySender();
    });
    // Idle turns, one of them with a keep-alive.
    ASSERT_TRUE(runner.gate.Advance(2));
    long before = allocations.load();
    ASSERT_TRUE(runner.gate.Advance(25));
    EXPECT_EQ(allocations.load() - before, 0);
    ASSERT_TRUE(runner.Mark(relay));
    EXPECT_EQ(CountType(relay.Records(), RelayMessageType::CameraKeepAlive), 1);

    // Streaming turns of pictures in three chunks, after the viewer's encoder was made.
    runner.encoderLog.length = 2100;
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 4)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    ASSERT_TRUE(runner.gate.Advance(1));
    before = allocations.load();
    ASSERT_TRUE(runner.gate.Advance(15));
    EXPECT_EQ(allocations.load() - before, 0);
    ASSERT_TRUE(runner.Mark(relay));
    EXPECT_EQ(CountType(relay.Records(), RelayMessageType::VidPacket), 16 * 3);
}

}  // namespace
