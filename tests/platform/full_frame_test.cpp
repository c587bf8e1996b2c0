/*
 * Checks the byte counts of each picture layout and the copy that drops row padding. The sizes are
 * for a 6 x 4 picture, small enough to work out by hand. The copy test fills padded planes with a
 * marker byte, packs them with CopyPacked into a buffer sized by PackedBytes, and reads that
 * buffer back through PackedView, which carries over the frame's range and time but has strides of
 * its own.
 */
#include "platform/full_frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

TEST(FullFrame, PlaneSizesOfEveryLayout) {
    struct Case {
        PixelLayout layout;
        int planes;
        size_t bytes;  // of 6 x 4
    };
    // Yuv420 is 24 bytes of luma and two planes of 3 x 2, so 36. Yuv411 keeps a quarter of the
    // width, and 6 / 4 rounds up to 2: 24 + 2 * (2 * 4) = 40.
    const std::vector<Case> cases = {
        {PixelLayout::Yuy2, 1, 48},   {PixelLayout::Bgr24, 1, 72},  {PixelLayout::Yuv420, 3, 36},
        {PixelLayout::Yuv422, 3, 48}, {PixelLayout::Yuv440, 3, 48}, {PixelLayout::Yuv444, 3, 72},
        {PixelLayout::Yuv411, 3, 40}, {PixelLayout::Gray, 1, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        EXPECT_EQ(PlaneCount(c.layout), c.planes);
        EXPECT_EQ(PackedBytes(c.layout, 6, 4), c.bytes);
        EXPECT_LE(PackedBytes(c.layout, 6, 4), MostPackedBytes(6, 4));
    }
    // Sides a subsampling does not divide round up, as decoders lay out their planes.
    EXPECT_EQ(PlaneWidthBytes(PixelLayout::Yuv411, 1, 6), 2);
    EXPECT_EQ(PlaneHeight(PixelLayout::Yuv420, 2, 5), 3);
    EXPECT_EQ(PackedBytes(PixelLayout::Yuy2, 0, 4), 0u);
}

// A frame with padded rows copied without its padding, and viewed as it was.
TEST(FullFrame, APackedCopyIsTheSamePicture) {
    constexpr int kWidth = 6;
    constexpr int kHeight = 4;
    // Rows are 10 bytes apart and only 6 of them are picture. The values written below end at 210,
    // so a 0xEE (238) in the packed copy can only be padding.
    std::vector<uint8_t> y(size_t{10} * kHeight, 0xEE);
    std::vector<uint8_t> u(size_t{5} * 2, 0xEE);
    std::vector<uint8_t> v(size_t{5} * 2, 0xEE);
    for (int row = 0; row < kHeight; ++row) {
        const ptrdiff_t at = ptrdiff_t{row} * 10;
        std::iota(y.begin() + at, y.begin() + at + kWidth, static_cast<uint8_t>(row * 16));
    }
    for (int row = 0; row < 2; ++row) {
        const ptrdiff_t at = ptrdiff_t{row} * 5;
        std::iota(u.begin() + at, u.begin() + at + 3, static_cast<uint8_t>(100 + row * 8));
        std::iota(v.begin() + at, v.begin() + at + 3, static_cast<uint8_t>(200 + row * 8));
    }
    FullFrame frame;
    frame.layout = PixelLayout::Yuv420;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.planes = {y.data(), u.data(), v.data()};
    frame.strides = {10, 5, 5};
    frame.fullRange = true;
    frame.captureTimeUs = 1780000000123456;
    std::vector<uint8_t> packed(PackedBytes(frame.layout, kWidth, kHeight));
    CopyPacked(frame, packed.data());
    EXPECT_EQ(std::count(packed.begin(), packed.end(), 0xEE), 0) << "no padding copied";
    const FullFrame view = PackedView(frame, packed.data());
    EXPECT_EQ(view.strides, (std::array<int, 3>{kWidth, 3, 3}));
    EXPECT_TRUE(view.fullRange);
    EXPECT_EQ(view.captureTimeUs, frame.captureTimeUs);
    for (int row = 0; row < kHeight; ++row) {
        for (int x = 0; x < kWidth; ++x) {
            EXPECT_EQ(view.planes[0][row * view.strides[0] + x], y[row * 10 + x]);
        }
    }
    // Chroma rows are now 3 bytes apart, so index 3 starts the second row, 100 + 8, and index 5
    // ends it, 200 + 8 + 2.
    EXPECT_EQ(view.planes[1][3], 108);
    EXPECT_EQ(view.planes[2][5], 210);
}

}  // namespace
