// At a capture size above 176 x 144 the frames at that size go along with the small ones: the
// record folder keeps the twenty pictures at full size in full/, the disk guard is asked for
// them, and the two frames of an alarm's start are kept as the slot keeps the small ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "alarm/alarm_recording.h"
#include "alarm/record_space.h"
#include "media/jpeg_file.h"
#include "pipeline_fixture.h"
#include "platform/full_frame.h"
#include "support/jpeg_probe.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// What the guard was asked, always with room.
class AskedRecordSpace : public RecordSpace {
  public:
    explicit AskedRecordSpace(std::vector<uint64_t>& asked) : asked_(asked) {}
    bool MakeRoom(const std::string&, uint64_t bytes) override {
        asked_.push_back(bytes);
        return true;
    }

  private:
    std::vector<uint64_t>& asked_;
};

// A full frame whose top half has the grey `top` and bottom half `bottom`, in one of the
// forms a camera gives: YUY2, the planes of a JPEG (full range), bottom-up BGR (a file).
struct FullPicture {
    PixelLayout layout;
    std::vector<uint8_t> bytes;

    FullPicture(PixelLayout form, uint8_t top, uint8_t bottom)
        : layout(form), bytes(PackedBytes(form, kWidth, kHeight)) {
        for (int y = 0; y < kHeight; ++y) {
            const uint8_t grey = y < kHeight / 2 ? top : bottom;
            if (form == PixelLayout::Yuy2) {
                for (int x = 0; x < kWidth * 2; x += 2) {
                    bytes[static_cast<size_t>(y) * kWidth * 2 + x] = grey;
                    bytes[static_cast<size_t>(y) * kWidth * 2 + x + 1] = 128;
                }
            } else if (form == PixelLayout::Bgr24) {
                // The last row in memory is the top of the picture.
                const int row = kHeight - 1 - y;
                std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(row) * kWidth * 3, kWidth * 3,
                            grey);
            } else {
                std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(y) * kWidth, kWidth, grey);
            }
        }
        if (form == PixelLayout::Yuv420) {
            std::fill(bytes.begin() + ptrdiff_t{kWidth} * kHeight, bytes.end(), 128);
        }
    }
    FullFrame View() const {
        FullFrame frame =
            PackedFrame(layout, kWidth, kHeight, bytes.data(), layout == PixelLayout::Bgr24);
        frame.fullRange = layout == PixelLayout::Yuv420;
        return frame;
    }
};

class FullPicturesTest : public PipelineTest {
  protected:
    void SetUp() override {
        PipelineTest::SetUp();
        ASSERT_TRUE(full.AllocateBuffers(kFrameYuy2Bytes, kWidth, kHeight));
        full.SetProgramDirectory(programDirectory);
        full.SetRecordSpace(std::make_unique<AskedRecordSpace>(asked));
    }
    void FeedBoth(uint8_t grey, const FullPicture& picture, int64_t second) {
        clock.now = kStart + second;
        const std::vector<uint8_t> small = Flat(grey, kFrameYuy2Bytes);
        const FullFrame view = picture.View();
        full.OnFrame(small.data(), kFrameYuy2Bytes, &view);
        full.FinishPictures();
    }

    std::vector<uint64_t> asked;
    FramePipeline full{host, clock, slot};
};

// Pictures in full/ at the capture size, at quality 80, in the order of the small ones and of
// whatever form the frames came in; the guard was asked for them as well.
TEST_F(FullPicturesTest, TheTwentyAtFullSizeGoIntoFull) {
    host.mailboxConfigured = true;
    EXPECT_TRUE(full.KeepsFullFrames());
    clock.now = kStart;
    full.ResetForCapture(true);
    // Dark above, bright below before the alarm; then the other way round, in other forms.
    const FullPicture before(PixelLayout::Yuy2, 40, 200);
    const FullPicture change(PixelLayout::Yuv420, 200, 40);
    const FullPicture after(PixelLayout::Bgr24, 200, 40);
    for (int64_t second = 1; second <= 9; ++second) {
        FeedBoth(30, before, second);
    }
    EXPECT_EQ(full.FullLatest()->layout, PixelLayout::Yuy2);
    FeedBoth(220, change, 10);
    ASSERT_TRUE(full.AlarmActive());
    // The frames of the alarm's start at full size, as 101 and 102 are at 176 x 144.
    ASSERT_NE(full.FullBeforeLatest(), nullptr);
    ASSERT_NE(full.FullLatest(), nullptr);
    EXPECT_EQ(full.FullBeforeLatest()->layout, PixelLayout::Yuy2);
    EXPECT_EQ(full.FullLatest()->layout, PixelLayout::Yuv420);
    EXPECT_EQ(full.FullLatest()->planes[0][0], 200);
    for (int64_t second = 11; second <= 21; ++second) {
        FeedBoth(220, after, second);
    }
    ASSERT_FALSE(full.AlarmActive());
    const std::string folder = full.RecordFolder();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], 22 * kRoomPerPictureBytes + 20 * FullPictureRoomBytes(kWidth, kHeight));
    EXPECT_EQ(asked[1], 20 * kRoomPerPictureBytes + 20 * FullPictureRoomBytes(kWidth, kHeight));

    for (int number = 0; number < 20; ++number) {
        SCOPED_TRACE(number);
        const std::string small = PicturePath(number, folder);
        const std::string large = PicturePath(number, folder + "full/");
        const JpegProbe picture = ProbeJpegFile(large);
        ASSERT_TRUE(picture.decoded);
        EXPECT_EQ(picture.width, kWidth);
        EXPECT_EQ(picture.height, kHeight);
        EXPECT_EQ(ProbeJpegFile(small).width, kFrameWidth);
        // Before the alarm dark above; from the change on (the tenth kept before it) bright
        // above, whatever the form. YUY2's levels are studio levels: 40 and 200 are 28 and 214.
        const bool changed = number >= 9;
        EXPECT_NEAR(picture.Mean(1, 0, 0, kWidth, kHeight / 2 - 8), changed ? 200 : 28, 3);
        EXPECT_NEAR(picture.Mean(1, 0, kHeight / 2 + 8, kWidth, kHeight), changed ? 40 : 214, 3);
        EXPECT_GT(fs::file_size(large), fs::file_size(small));
    }
    EXPECT_EQ(fs::status(folder + "full").permissions() & fs::perms::all, fs::perms::owner_all);
}

// At 176 x 144 the small frames are the camera's own: no full frames are kept, full/ is not
// made, and the guard is asked for the small pictures only.
TEST_F(PipelineTest, AtTheSmallCaptureSizeNothingMoreIsKept) {
    FramePipeline small(host, clock, slot);
    ASSERT_TRUE(small.AllocateBuffers(kFrameYuy2Bytes, kFrameWidth, kFrameHeight));
    EXPECT_FALSE(small.KeepsFullFrames());
    small.SetProgramDirectory(programDirectory);
    std::vector<uint64_t> asked;
    small.SetRecordSpace(std::make_unique<AskedRecordSpace>(asked));
    clock.now = kStart;
    small.ResetForCapture(true);
    const std::vector<uint8_t> dark = Flat(30, kFrameYuy2Bytes);
    const std::vector<uint8_t> bright = Flat(220, kFrameYuy2Bytes);
    const FullFrame view = PackedFrame(PixelLayout::Yuy2, kFrameWidth, kFrameHeight, dark.data());
    for (int64_t second = 1; second <= 21; ++second) {
        clock.now = kStart + second;
        const std::vector<uint8_t>& frame = second < 10 ? dark : bright;
        small.OnFrame(frame.data(), kFrameYuy2Bytes, &view);
        small.FinishPictures();
    }
    EXPECT_EQ(small.FullLatest(), nullptr);
    const std::string folder = small.RecordFolder();
    EXPECT_TRUE(PictureExists(folder, 19));
    EXPECT_FALSE(fs::exists(folder + "full"));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], 20 * kRoomPerPictureBytes);
}

}  // namespace
