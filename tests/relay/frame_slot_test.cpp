/*
 * Checks that a frame slot holds the latest frame stored, whatever its size, and gives it out by
 * copying into the caller's buffer.
 */
#include "relay/frame_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

TEST(FrameSlot, TakeAfterTwoStoresGivesTheSecond) {
    FrameSlot slot;
    std::vector<uint8_t> first(kFrameBgrBytes, 1);
    std::vector<uint8_t> second(kFrameYuy2Bytes, 2);
    slot.Store(first.data(), first.size());
    slot.Store(second.data(), second.size());
    std::vector<uint8_t> taken(kFrameBgrBytes, 0);
    EXPECT_EQ(slot.Take(taken.data()), kFrameYuy2Bytes);
    EXPECT_TRUE(std::all_of(taken.begin(), taken.begin() + kFrameYuy2Bytes,
                            [](uint8_t b) { return b == 2; }));
    std::vector<uint8_t> tooLong(kFrameBgrBytes + 1, 3);
    // A frame one byte over the limit is ignored. The earlier frame comes back a second time, so
    // Take does not empty the slot.
    slot.Store(tooLong.data(), tooLong.size());
    EXPECT_EQ(slot.Take(taken.data()), kFrameYuy2Bytes);
}

}  // namespace
