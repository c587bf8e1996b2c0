/*
 * Draws a synthetic grey 176 by 144 frame, flat or covered with a block pattern, and returns what
 * the encoder makes of it as a vector of its own.
 */
#include "camera_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr size_t kYuy2Bytes = size_t{176} * 144 * 2;

}  // namespace

std::vector<uint8_t> CameraPictures::Next(uint8_t level, bool busy) {
    std::vector<uint8_t> frame(kYuy2Bytes);
    for (size_t i = 0; i < frame.size(); i += 2) {
        const size_t x = (i / 2) % 176;
        const size_t y = (i / 2) / 176;
        const uint32_t noise =
            static_cast<uint32_t>(((x / 4) * 7919 + (y / 4) * 104729 + size_t{level} * 31) % 61);
        // The noise is at most 60, so level 200 gives blocks between 100 and 220.
        frame[i] =
            busy ? static_cast<uint8_t>(std::min<uint32_t>(255, level / 2 + noise * 2)) : level;
        frame[i + 1] = 128;
    }
    int length = 0;
    const uint8_t* bytes = encoder_.Encode(frame.data(), length);
    EXPECT_GT(length, 0);
    return std::vector<uint8_t>(bytes, bytes + std::max(length, 0));
}
