#include "ui/app/preview_widget.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture/video_capture.h"

namespace {

TEST(PreviewWidget, BottomUpBgrStandsUpright) {
    PreviewWidget preview;
    FrameHeader header;  // 24-bit, positive height: bottom-up
    preview.SetFormat(header);
    std::vector<uint8_t> frame(kFrameBgrBytes, 0);
    // The last row in memory is the top of the picture: make it red (B, G, R).
    for (int x = 0; x < kFrameWidth; ++x) {
        uint8_t* pixel = &frame[(kFrameHeight - 1) * kFrameWidth * 3 + x * 3];
        pixel[2] = 255;
    }
    preview.Present(frame.data(), frame.size());
    const QImage image = preview.CurrentImage();
    EXPECT_EQ(image.pixel(5, 0), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(5, kFrameHeight - 1), qRgb(0, 0, 0));

    header.height = -kFrameHeight;  // top-down
    preview.SetFormat(header);
    preview.Present(frame.data(), frame.size());
    EXPECT_EQ(preview.CurrentImage().pixel(5, kFrameHeight - 1), qRgb(255, 0, 0));
}

TEST(PreviewWidget, Yuy2IsConvertedAndOddSizesIgnored) {
    PreviewWidget preview;
    std::vector<uint8_t> frame(kFrameYuy2Bytes);
    for (size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = 235;      // Y0
        frame[i + 1] = 128;  // U
        frame[i + 2] = 16;   // Y1
        frame[i + 3] = 128;  // V
    }
    preview.Present(frame.data(), frame.size());
    const QImage image = preview.CurrentImage();
    // The conversion of the alarm pictures: Y 235 is 254.9999, truncated.
    EXPECT_EQ(image.pixel(0, 0), qRgb(254, 254, 254));
    EXPECT_EQ(image.pixel(1, 0), qRgb(0, 0, 0));
    // A frame of another size leaves the picture as it was; so does any frame after Release.
    std::vector<uint8_t> odd(1000, 0);
    preview.Present(odd.data(), odd.size());
    EXPECT_EQ(preview.CurrentImage().pixel(0, 0), qRgb(254, 254, 254));
    preview.Release();
    std::vector<uint8_t> black(kFrameBgrBytes, 0);
    preview.Present(black.data(), black.size());
    EXPECT_EQ(preview.CurrentImage().pixel(0, 0), qRgb(254, 254, 254));
}

}  // namespace
