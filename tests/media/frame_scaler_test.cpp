// The area-filter scaler: what it makes of each form a frame comes in, and that it reads no byte
// past a frame that ends where its buffer ends (a driver's or a file's mapping).
#include "media/frame_scaler.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/full_frame.h"

namespace {

// Memory whose last byte is followed by a page nobody may read.
class EndsAtAGuardPage {
  public:
    explicit EndsAtAGuardPage(size_t bytes) : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
        const size_t pages = (bytes + page_ - 1) / page_;
        size_ = (pages + 1) * page_;
        void* block =
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            return;
        }
        base_ = static_cast<uint8_t*>(block);
        ::mprotect(base_ + pages * page_, page_, PROT_NONE);
        data_ = base_ + pages * page_ - bytes;
    }
    ~EndsAtAGuardPage() {
        if (base_ != nullptr) {
            ::munmap(base_, size_);
        }
    }
    uint8_t* Data() const { return data_; }

  private:
    size_t page_;
    size_t size_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// A frame of the form whose left half has the level `left` and right half `right` in every
// plane's first component (luma, or blue-green-red alike).
std::vector<uint8_t> Split(PixelLayout layout, int width, int height, uint8_t left, uint8_t right) {
    std::vector<uint8_t> bytes(PackedBytes(layout, width, height), 128);
    const int rowBytes = PlaneWidthBytes(layout, 0, width);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = bytes.data() + static_cast<size_t>(y) * rowBytes;
        for (int x = 0; x < width; ++x) {
            const uint8_t level = x < width / 2 ? left : right;
            if (layout == PixelLayout::Yuy2) {
                row[static_cast<size_t>(x) * 2] = level;
            } else if (layout == PixelLayout::Bgr24) {
                std::memset(row + static_cast<size_t>(x) * 3, level, 3);
            } else {
                row[x] = level;
            }
        }
    }
    return bytes;
}

TEST(FrameScaler, EveryFormToTheSmallFrameReadingNothingPastTheFrame) {
    struct Case {
        PixelLayout layout;
        int width;
        int height;
    };
    const std::vector<Case> cases = {
        {PixelLayout::Yuy2, 640, 480},   {PixelLayout::Yuy2, 174, 142},
        {PixelLayout::Bgr24, 320, 240},  {PixelLayout::Bgr24, 174, 142},
        {PixelLayout::Yuv420, 640, 480}, {PixelLayout::Yuv420, 642, 482},
        {PixelLayout::Yuv422, 640, 480}, {PixelLayout::Yuv444, 320, 240},
        {PixelLayout::Yuv440, 320, 240}, {PixelLayout::Yuv411, 640, 480},
        {PixelLayout::Gray, 320, 240},
    };
    for (const Case& c : cases) {
        for (bool bottomUp : {false, true}) {
            if (bottomUp && c.layout != PixelLayout::Bgr24) {
                continue;
            }
            SCOPED_TRACE(std::to_string(static_cast<int>(c.layout)) + " " +
                         std::to_string(c.width) + (bottomUp ? " bottom-up" : ""));
            const std::vector<uint8_t> frame = Split(c.layout, c.width, c.height, 40, 200);
            EndsAtAGuardPage memory(frame.size());
            ASSERT_NE(memory.Data(), nullptr);
            std::memcpy(memory.Data(), frame.data(), frame.size());
            FullFrame view = PackedFrame(c.layout, c.width, c.height, memory.Data(), bottomUp);
            view.fullRange = c.layout != PixelLayout::Yuy2 && c.layout != PixelLayout::Bgr24;

            std::vector<uint8_t> small(PictureBytes(PictureForm::Yuy2, 176, 144) +
                                       FrameScaler::kOverreach);
            FrameScaler scaler;
            // Twice: the second time with the context made for the first.
            for (int round = 0; round < 2; ++round) {
                ASSERT_TRUE(scaler.Scale(view, {PictureForm::Yuy2, 176, 144, small.data(), false}));
            }
            auto luma = [&](int x0, int x1) {
                double sum = 0;
                for (int y = 0; y < 144; ++y) {
                    for (int x = x0; x < x1; ++x) {
                        sum += small[static_cast<size_t>(y) * 352 + static_cast<size_t>(x) * 2];
                    }
                }
                return sum / (144.0 * (x1 - x0));
            };
            // In studio levels: 40 and 200 of JPEG's full range are 50 and 188, of BGR the same.
            const bool studio = c.layout == PixelLayout::Yuy2;
            EXPECT_NEAR(luma(0, 80), studio ? 40 : 50.3, 2);
            EXPECT_NEAR(luma(96, 176), studio ? 200 : 187.8, 2);
        }
    }
}

// The forms a picture is made in, and a bottom-up one stands the right way up.
TEST(FrameScaler, PicturesInEveryForm) {
    // Bright rows above, dark below, to see which way up a picture is.
    std::vector<uint8_t> upright = Split(PixelLayout::Yuy2, 640, 480, 16, 235);
    for (size_t i = 0; i < upright.size(); i += 2) {
        upright[i] = i < upright.size() / 2 ? 235 : 16;
    }
    const FullFrame view = PackedFrame(PixelLayout::Yuy2, 640, 480, upright.data());
    FrameScaler scaler;
    std::vector<uint8_t> bgr(PictureBytes(PictureForm::Bgr24, 176, 144) + FrameScaler::kOverreach);
    ASSERT_TRUE(scaler.Scale(view, {PictureForm::Bgr24, 176, 144, bgr.data(), true}));
    EXPECT_LT(bgr[0], 5) << "bottom-up: the first row in memory is the dark bottom";
    EXPECT_GT(bgr[size_t{143} * 528], 250);
    std::vector<uint8_t> xrgb(PictureBytes(PictureForm::Xrgb32, 640, 480) +
                              FrameScaler::kOverreach);
    ASSERT_TRUE(scaler.Scale(view, {PictureForm::Xrgb32, 640, 480, xrgb.data(), false}));
    EXPECT_EQ(xrgb[3], 255) << "the fourth byte is 255";
    EXPECT_GT(xrgb[0], 250);
    std::vector<uint8_t> i420(PictureBytes(PictureForm::Yuv420, 640, 480) +
                              FrameScaler::kOverreach);
    EXPECT_EQ(PictureBytes(PictureForm::Yuv420, 640, 480), 640u * 480 * 3 / 2);
    ASSERT_TRUE(scaler.Scale(view, {PictureForm::Yuv420, 640, 480, i420.data(), false}));
    EXPECT_EQ(i420[0], 235);
    EXPECT_EQ(i420[size_t{640} * 479], 16);
    EXPECT_EQ(i420[size_t{640} * 480], 128) << "grey: no colour";
    EXPECT_FALSE(scaler.Scale(view, {PictureForm::Yuy2, 176, 144, nullptr, false}));
}

}  // namespace
