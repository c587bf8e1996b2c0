#include "media/yuy2_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/frame_format.h"

namespace {

struct Bgr {
    int blue;
    int green;
    int red;
};

std::vector<uint8_t> Convert(std::vector<uint8_t> yuy2, int width, int height) {
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3, 0xAA);
    Yuy2ToBgr(out.data(), yuy2.data(), width, height);
    return out;
}

struct Yuy2Case {
    uint8_t y0, u, y1, v;
    Bgr left, right;
};

TEST(Yuy2ToBgrTest, GivesTheExactBt601ValuesTruncatedThenClamped) {
    const Yuy2Case cases[] = {
        // 1.164383 x 219 = 254.999877: truncation gives 254, not 255.
        {16, 128, 235, 128, {0, 0, 0}, {254, 254, 254}},
        // Exact -276.8, -71.7, 184.07 and 20.08, 225.19, 480.98.
        {0, 0, 255, 255, {0, 0, 184}, {20, 225, 255}},
        // Grey 128 stays close to grey and both pixels share U and V.
        {128, 128, 128, 128, {130, 130, 130}, {130, 130, 130}},
    };
    for (const Yuy2Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Y0=" << int(c.y0) << " U=" << int(c.u)
                                        << " Y1=" << int(c.y1) << " V=" << int(c.v));
        std::vector<uint8_t> out = Convert({c.y0, c.u, c.y1, c.v}, 2, 1);
        EXPECT_EQ(out, (std::vector<uint8_t>{uint8_t(c.left.blue), uint8_t(c.left.green),
                                             uint8_t(c.left.red), uint8_t(c.right.blue),
                                             uint8_t(c.right.green), uint8_t(c.right.red)}));
    }
}

// The conversion written out as the formulas read, for every Y, U and V.
uint8_t ReferenceChannel(double value) {
    int whole = static_cast<int>(value);
    return static_cast<uint8_t>(std::clamp(whole, 0, 255));
}

// Every Y, U and V through the whole-picture loops (four pixels at a time) and through the
// single pair at the end of an odd count, in both output forms.
TEST(Yuy2ToBgrTest, MatchesTheFormulasForEveryInput) {
    constexpr int kWidth = 514;  // 257 pairs a row: one pair per row goes the single way
    constexpr int kRows = 256;
    std::vector<uint8_t> source(static_cast<size_t>(kWidth) * kRows * 2);
    std::vector<uint8_t> bgr(static_cast<size_t>(kWidth) * kRows * 3);
    std::vector<uint32_t> words(static_cast<size_t>(kWidth) * kRows);
    long mismatches = 0;
    long checked = 0;
    for (int y = 0; y < 256; ++y) {
        // Pair p of the picture holds U = p / 256 % 256 and V = p % 256 (the 257th pair of a
        // row repeats the first of the next), Y0 = y and Y1 = 255 - y.
        for (size_t pair = 0; pair < source.size() / 4; ++pair) {
            source[pair * 4] = uint8_t(y);
            source[pair * 4 + 1] = uint8_t(pair / 256);
            source[pair * 4 + 2] = uint8_t(255 - y);
            source[pair * 4 + 3] = uint8_t(pair);
        }
        Yuy2ToBgr(bgr.data(), source.data(), kWidth, kRows);
        Yuy2ToXrgb32(words.data(), source.data(), kWidth, kRows);
        for (size_t pixel = 0; pixel < words.size(); ++pixel) {
            const uint8_t* pair = &source[(pixel / 2) * 4];
            const double luma = 1.164383 * (pair[(pixel % 2) * 2] - 16);
            const int u = pair[1] - 128;
            const int v = pair[3] - 128;
            const uint8_t expected[3] = {ReferenceChannel(luma + 2.017232 * u),
                                         ReferenceChannel(luma - 0.812968 * v - 0.391762 * u),
                                         ReferenceChannel(luma + 1.596027 * v)};
            const uint32_t word = 0xff000000u | uint32_t(expected[2]) << 16 |
                                  uint32_t(expected[1]) << 8 | expected[0];
            mismatches += std::memcmp(&bgr[pixel * 3], expected, 3) != 0;
            mismatches += words[pixel] != word;
            ++checked;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(checked, 256L * kWidth * kRows);
}

TEST(Yuy2ToBgrTest, KeepsPairAndRowOrderOverAWholePicture) {
    std::vector<uint8_t> source(static_cast<size_t>(kFrameWidth) * kFrameHeight * 2);
    for (size_t pair = 0; pair < source.size() / 4; ++pair) {
        // Left pixel black, right pixel white on even rows; the other way round on odd rows.
        const bool oddRow = (pair / (kFrameWidth / 2)) % 2 == 1;
        source[pair * 4 + 0] = oddRow ? 235 : 16;
        source[pair * 4 + 1] = 128;
        source[pair * 4 + 2] = oddRow ? 16 : 235;
        source[pair * 4 + 3] = 128;
    }
    std::vector<uint8_t> out = Convert(source, kFrameWidth, kFrameHeight);
    ASSERT_EQ(out.size(), kFrameBgrBytes);
    const size_t rowBytes = size_t{kFrameWidth} * 3;
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3], 254);
    EXPECT_EQ(out[rowBytes + 0], 254);
    EXPECT_EQ(out[rowBytes + 3], 0);
    EXPECT_EQ(out[kFrameBgrBytes - 1], 0);  // last pixel of an odd row: right pixel black
    EXPECT_EQ(out[kFrameBgrBytes - 4], 254);
}

TEST(Yuy2ToBgrTest, WritesNothingForAnOddOrEmptyWidth) {
    for (int width : {3, 0, -2}) {
        std::vector<uint8_t> out(64, 0xAA);
        std::vector<uint8_t> source(64, 16);
        Yuy2ToBgr(out.data(), source.data(), width, 1);
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xAA)) << "width " << width;
        std::vector<uint32_t> words(16, 0xAAAAAAAAu);
        Yuy2ToXrgb32(words.data(), source.data(), width, 1);
        EXPECT_EQ(words, std::vector<uint32_t>(16, 0xAAAAAAAAu)) << "width " << width;
    }
}

}  // namespace
