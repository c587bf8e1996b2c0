/*
 * Checks the alarm's one-pass difference sum and copy against a plain byte loop, then checks the
 * motion threshold. The first test crosses content patterns with lengths and pointer offsets,
 * building a frame and a reference for each combination and comparing the sum, the copy and the
 * bytes around it. A single seed runs through both generators, so their call order decides the
 * noise. The second test pins the extreme sum and the exact point where motion begins.
 */
#include "alarm/motion_detector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/frame_format.h"

namespace {

// The sum as the detector always defined it: byte by byte.
uint64_t ByteForByte(const uint8_t* a, const uint8_t* b, size_t length) {
    uint64_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        // The larger byte goes first, so the int difference is never negative before the cast: 3
        // and 5 give 2, not a huge unsigned value.
        sum += static_cast<uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    }
    return sum;
}

// Advances the caller's seed, wrapping modulo 2^32, and returns its top byte, since the low bits
// of such a generator repeat after short periods.
uint8_t Noise(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<uint8_t>(seed >> 24);
}

// Plain function pointers, so the lambdas must stay captureless; any state they need comes through
// the seed.
struct Pattern {
    const char* name;
    uint8_t (*frame)(size_t i, uint32_t& seed);
    uint8_t (*reference)(size_t i, uint32_t& seed);
};

// The one pass gives the byte-for-byte sum and an exact copy, for every length (whole vector
// blocks, their tails, none at all), for pointers off their alignment, and for the worst
// cases: every byte 255 apart, in both directions, and alternating.
TEST(MotionDetector, OnePassSumAndCopyEqualsTheByteForByteSum) {
    const Pattern patterns[] = {
        {"all 255 against all 0", [](size_t, uint32_t&) -> uint8_t { return 255; },
         [](size_t, uint32_t&) -> uint8_t { return 0; }},
        {"all 0 against all 255", [](size_t, uint32_t&) -> uint8_t { return 0; },
         [](size_t, uint32_t&) -> uint8_t { return 255; }},
        {"255 and 0 alternating, crossed",
         [](size_t i, uint32_t&) -> uint8_t { return i % 2 ? 255 : 0; },
         [](size_t i, uint32_t&) -> uint8_t { return i % 2 ? 0 : 255; }},
        {"equal frames", [](size_t i, uint32_t&) -> uint8_t { return uint8_t(i * 7); },
         [](size_t i, uint32_t&) -> uint8_t { return uint8_t(i * 7); }},
        {"noise against noise", [](size_t, uint32_t& seed) { return Noise(seed); },
         [](size_t, uint32_t& seed) { return Noise(seed); }},
        {"a still scene with sensor noise",
         [](size_t i, uint32_t& seed) -> uint8_t {
             // At most 100 + 49 + 4 = 153, so the cast loses nothing.
             return uint8_t(100 + i % 50 + Noise(seed) % 5);
         },
         [](size_t i, uint32_t& seed) -> uint8_t {
             return uint8_t(100 + i % 50 + Noise(seed) % 5);
         }},
    };
    const size_t lengths[] = {
        0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 1000, 4099, kFrameYuy2Bytes, kFrameBgrBytes};
    for (const Pattern& pattern : patterns) {
        for (size_t length : lengths) {
            for (size_t offset : {0, 1, 3}) {
                SCOPED_TRACE(std::string(pattern.name) + ", " + std::to_string(length) +
                             " bytes at offset " + std::to_string(offset));
                // Derived from the case alone, so a failure repeats exactly: length 16 at offset 1
                // gives 497.
                uint32_t seed = static_cast<uint32_t>(length * 31 + offset);
                std::vector<uint8_t> frame(length + offset);
                std::vector<uint8_t> reference(length + offset);
                for (size_t i = 0; i < length; ++i) {
                    // Frame and reference draw in turn from the same seed, so two noise patterns
                    // yield different bytes.
                    frame[offset + i] = pattern.frame(i, seed);
                    reference[offset + i] = pattern.reference(i, seed);
                }
                // Room on both sides, to see that nothing is written outside.
                std::vector<uint8_t> copy(length + offset + 64, 0x5A);
                const uint64_t sum = SumAbsoluteDifferenceAndCopy(
                    frame.data() + offset, reference.data() + offset, copy.data() + offset, length);
                EXPECT_EQ(sum,
                          ByteForByte(frame.data() + offset, reference.data() + offset, length));
                EXPECT_EQ(std::memcmp(copy.data() + offset, frame.data() + offset, length), 0);
                for (size_t i = 0; i < offset; ++i) {
                    EXPECT_EQ(copy[i], 0x5A);
                }
                // With length 16 at offset 1, copy has 81 bytes and 17 to 80 must be untouched.
                for (size_t i = offset + length; i < copy.size(); ++i) {
                    EXPECT_EQ(copy[i], 0x5A) << "written past the end at " << i;
                }
            }
        }
    }
}

TEST(MotionDetector, TheLargestDifferenceIsExact) {
    const std::vector<uint8_t> white(kFrameBgrBytes, 255);
    const std::vector<uint8_t> black(kFrameBgrBytes, 0);
    std::vector<uint8_t> copy(kFrameBgrBytes);
    EXPECT_EQ(SumAbsoluteDifferenceAndCopy(white.data(), black.data(), copy.data(), kFrameBgrBytes),
              uint64_t{76032} * 255);
    // The threshold is an average difference of 6 per byte, inclusive: 456192 is motion, 456191 is
    // not. An empty frame never is.
    EXPECT_TRUE(IsMotion(uint64_t{76032} * 6, kFrameBgrBytes));
    EXPECT_FALSE(IsMotion(uint64_t{76032} * 6 - 1, kFrameBgrBytes));
    EXPECT_FALSE(IsMotion(0, 0));
}

}  // namespace
