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

TEST(Yuy2ToBgrTest, MatchesTheFormulasForEveryInput) {
    long mismatches = 0;
    uint8_t out[6];
    for (int y = 0; y < 256; ++y) {
        for (int u = 0; u < 256; ++u) {
            for (int v = 0; v < 256; ++v) {
                const uint8_t pair[4] = {uint8_t(y), uint8_t(u), uint8_t(255 - y), uint8_t(v)};
                Yuy2ToBgr(out, pair, 2, 1);
                for (int side = 0; side < 2; ++side) {
                    const double luma = 1.164383 * ((side == 0 ? y : 255 - y) - 16);
                    const uint8_t expected[3] = {
                        ReferenceChannel(luma + 2.017232 * (u - 128)),
                        ReferenceChannel(luma - 0.812968 * (v - 128) - 0.391762 * (u - 128)),
                        ReferenceChannel(luma + 1.596027 * (v - 128))};
                    mismatches += std::memcmp(out + side * 3, expected, 3) != 0;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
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
    const size_t rowBytes = kFrameWidth * 3;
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
    }
}

}  // namespace
