/*
 * Checks the frame slot from both ends: a stored frame must come back from a take with its length,
 * and the two newest frames must stay readable in place. One test uses plain stores, the other
 * stores that leave the copying to a callback. Both end with a frame one byte too long and look at
 * the slot again, since a refused frame has to leave the earlier one untouched.
 */
#include "frames/frame_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(FrameSlot, TakeAfterTwoStoresGivesTheSecond) {
    FrameSlot slot;
    // Filled with 9, so the zeros found after the take must have been written by it.
    std::vector<uint8_t> taken(kFrameBgrBytes, 9);
    EXPECT_EQ(slot.Take(taken.data()), kFrameBgrBytes);
    EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [](uint8_t b) { return b == 0; }))
        << "before the first frame: a black one";
    std::vector<uint8_t> first(kFrameBgrBytes, 1);
    // A different length from the first, so the length returned by Take also tells which frame
    // came out.
    std::vector<uint8_t> second(kFrameYuy2Bytes, 2);
    slot.Store(first.data(), first.size());
    slot.Store(second.data(), second.size());
    EXPECT_EQ(slot.Take(taken.data()), kFrameYuy2Bytes);
    EXPECT_TRUE(std::all_of(taken.begin(), taken.begin() + kFrameYuy2Bytes,
                            [](uint8_t b) { return b == 2; }));
    std::vector<uint8_t> tooLong(kFrameBgrBytes + 1, 3);
    slot.Store(tooLong.data(), tooLong.size());
    EXPECT_EQ(slot.Take(taken.data()), kFrameYuy2Bytes);
}

// The pass that stores a frame sees the frame stored before it; afterwards the slot holds both,
// the new one as the one taken.
TEST(FrameSlot, EachStoreSeesTheFrameBeforeAndKeepsIt) {
    static const uint8_t* seenPrevious = nullptr;
    static uint8_t previousFirstByte = 0;
    auto pass = [](const uint8_t* frame, const uint8_t* previous, uint8_t* destination,
                   size_t length) -> uint64_t {
        seenPrevious = previous;
        previousFirstByte = previous[0];
        std::memcpy(destination, frame, length);
        // The extra 40 sets the result apart from a plain length and from 0, so the checks below
        // can tell that StoreWith hands back what the pass returned.
        return 40 + length;
    };
    FrameSlot slot;
    EXPECT_TRUE(slot.Latest().empty());
    std::vector<uint8_t> taken(kFrameBgrBytes);
    for (uint8_t value = 1; value <= 4; ++value) {
        SCOPED_TRACE(static_cast<int>(value));
        const std::vector<uint8_t> frame(kFrameYuy2Bytes, value);
        // The first frame goes in without the pass, so its first call has value 2 and sees a
        // previous frame of ones.
        if (value == 1) {
            slot.Store(frame.data(), frame.size());
        } else {
            EXPECT_EQ(slot.StoreWith(frame.data(), frame.size(), pass), 40 + kFrameYuy2Bytes);
            EXPECT_EQ(previousFirstByte, value - 1);
            EXPECT_EQ(seenPrevious, slot.BeforeLatest().data());
            ASSERT_EQ(slot.BeforeLatest().size(), kFrameYuy2Bytes);
            EXPECT_EQ(slot.BeforeLatest()[kFrameYuy2Bytes - 1], value - 1);
        }
        ASSERT_EQ(slot.Latest().size(), kFrameYuy2Bytes);
        EXPECT_EQ(slot.Latest()[kFrameYuy2Bytes - 1], value);
        EXPECT_EQ(slot.Take(taken.data()), kFrameYuy2Bytes);
        EXPECT_EQ(taken[kFrameYuy2Bytes - 1], value);
    }
    const std::vector<uint8_t> tooLong(kFrameBgrBytes + 1, 9);
    // The pass returns at least 40, so 0 means it was not run for the oversized frame.
    EXPECT_EQ(slot.StoreWith(tooLong.data(), tooLong.size(), pass), 0u);
    EXPECT_EQ(slot.Latest()[0], 4);
}

}  // namespace
