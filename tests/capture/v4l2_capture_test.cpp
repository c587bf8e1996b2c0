/*
 * Runs VideoCapture against fake cameras, and the real device layer against nodes such as
 * /dev/null. A typical streaming test adds a camera with its formats to a FakeRig, sets an owner
 * and perhaps a full-frame sink, then calls Open and Start, waits until the fake has produced its
 * frames, and calls Stop before it reads what was recorded. That order matters, because frames
 * arrive on a capture thread that Stop ends. Pictures split into a dark left and a bright right
 * half let the tests recognise a picture by its brightness after decoding, scaling and colour
 * conversion.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/v4l2_device.h"
#include "capture/video_capture.h"
#include "capture_test_support.h"
#include "fake_rig.h"
#include "fake_v4l2.h"
#include "platform/full_frame.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kBgr = V4L2_PIX_FMT_BGR24;
constexpr uint32_t kMjpeg = V4L2_PIX_FMT_MJPEG;
// The one format here that capture cannot use; a camera offering nothing else makes Open fail.
constexpr uint32_t kGrey = V4L2_PIX_FMT_GREY;

// Compresses a grey picture in memory, the columns below width / 2 at leftLevel and the rest at
// rightLevel. Equal red, green and blue give a JPEG luma equal to the level itself, so the
// expected brightness can be worked out from the two arguments.
std::vector<uint8_t> MakeJpeg(int width, int height, uint8_t leftLevel, uint8_t rightLevel) {
    jpeg_compress_struct compressor{};
    jpeg_error_mgr errors{};
    compressor.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compressor);
    // With a null pointer and size 0, libjpeg allocates the buffer itself, enlarges it as needed
    // and leaves it to the caller to free.
    unsigned char* output = nullptr;
    unsigned long outputSize = 0;
    jpeg_mem_dest(&compressor, &output, &outputSize);
    compressor.image_width = static_cast<JDIMENSION>(width);
    compressor.image_height = static_cast<JDIMENSION>(height);
    compressor.input_components = 3;
    compressor.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that has to be set before this call, and the
    // quality after it, or the defaults would overwrite it.
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, 90, TRUE);
    jpeg_start_compress(&compressor, TRUE);
    // The picture does not change from top to bottom, so one row is built once and written for
    // every scanline.
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    for (int x = 0; x < width; ++x) {
        const uint8_t level = x < width / 2 ? leftLevel : rightLevel;
        row[static_cast<size_t>(x) * 3] = row[static_cast<size_t>(x) * 3 + 1] =
            row[static_cast<size_t>(x) * 3 + 2] = level;
    }
    // The library advances next_scanline with each row written, which is what ends this loop.
    while (compressor.next_scanline < compressor.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&compressor, rows, 1);
    }
    // Finishing flushes the last data and sets output and outputSize to their final values, so
    // they must not be read earlier.
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    // The bytes are copied before the library's buffer is freed; destroying the compressor does
    // not free that buffer.
    std::vector<uint8_t> bytes(output, output + outputSize);
    std::free(output);
    return bytes;
}

// A picture split down the middle, dark left and bright right, in the camera's current form.
uint32_t FillSplit(FakeCamera& camera, uint8_t* data, size_t capacity) {
    const uint32_t width = camera.currentWidth;
    const uint32_t height = camera.currentHeight;
    // A JPEG takes too long to make for every frame, so one is kept for each size and reused by
    // later frames and later tests.
    if (camera.currentFourcc == kMjpeg) {
        static std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> cache;
        auto& jpeg = cache[{width, height}];
        if (jpeg.empty()) {
            jpeg = MakeJpeg(static_cast<int>(width), static_cast<int>(height), 60, 200);
        }
        // A buffer smaller than the JPEG gets its beginning only, and the returned count says how
        // much was written.
        const size_t used = std::min(capacity, jpeg.size());
        std::memcpy(data, jpeg.data(), used);
        return static_cast<uint32_t>(used);
    }
    // Bytes from one row to the next, padding included. With 176 YUYV pixels and a padding of 64
    // that is 352 + 64 = 416, so a frame of 144 rows takes 59904 bytes. The raw forms need a
    // capacity of at least stride * height, since the loops below do not look at it again.
    const uint32_t stride = width * FakeBytesPerPixel(camera.currentFourcc) + camera.rowPadding;
    std::memset(data, 0xEE, capacity);  // padding must never show
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = data + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            // For an odd width the middle column counts as bright: of 641 columns, 0 to 319 are
            // dark and 320 to 640 bright.
            const bool left = x < width / 2;
            if (camera.currentFourcc == kYuyv) {
                row[size_t{x} * 2] = left ? 60 : 200;
                // 128 is neutral chroma, so the picture stays grey and only the luma bytes carry
                // the split.
                row[x * 2 + 1] = 128;
            } else {
                // BGR24 uses the two ends of the range, which become 16 and 235 in studio-range
                // luma. A conversion that forgot the range would give 0 and 255 and miss the
                // tolerance of 5.
                row[size_t{x} * 3] = row[size_t{x} * 3 + 1] = row[size_t{x} * 3 + 2] =
                    left ? 0 : 255;
            }
        }
    }
    return stride * height;
}

// The first list offers 176 x 144, the size of the owner's frames; the second does not, which
// forces capture to scale.
const std::vector<std::pair<uint32_t, uint32_t>> kSmallAndLarge = {{176, 144}, {640, 480}};
const std::vector<std::pair<uint32_t, uint32_t>> kLargeOnly = {{640, 480}, {1280, 720}};

// The order is by number and not by text, which would put video10 before video2. Names without a
// plain number after "video" are dropped, as "video" itself, "videoX" and "video1a" are, and the
// directory is put in front of the rest.
TEST(VideoNodes, SortedByNumberAndOnlyVideoNodes) {
    EXPECT_EQ(SortVideoNodes({"video10", "video2", "vbi0", "video0", "videoX", "video", "media0",
                              "video1a", "v4l-subdev0"},
                             "/dev"),
              (std::vector<std::string>{"/dev/video0", "/dev/video2", "/dev/video10"}));
}

// Three hundred frames 33333 µs apart cover ten seconds, so five a second should let about 50
// through in spite of the jitter.
TEST(FrameRateLimiter, ThinsThirtyPerSecondToFive) {
    FrameRateLimiter limiter;
    int accepted = 0;
    // Below zero means that no frame has been accepted yet, so the first one has no gap to check.
    int64_t lastUs = -1;
    for (int i = 0; i < 300; ++i) {
        const int64_t nowUs = 5000000 + i * 33333 + (i % 3 == 0 ? 4000 : -4000);  // jitter
        if (limiter.Accept(nowUs)) {
            if (lastUs >= 0) {
                // The bound lies between four and five frames. With the jitter, four steps last at
                // most 133332 + 8000 = 141332 µs and five at least 166665 - 8000 = 158665 µs, so a
                // frame may be taken one place early but not two.
                EXPECT_GE(nowUs - lastUs, 150000) << "frame " << i;
            }
            lastUs = nowUs;
            ++accepted;
        }
    }
    // One frame either way is allowed for where the grid falls at the two ends.
    EXPECT_GE(accepted, 49);
    EXPECT_LE(accepted, 51);
}

TEST(FrameRateLimiter, SlowSourcesLoseNothingAndAPauseGivesNoBurst) {
    FrameRateLimiter slow;
    for (int i = 0; i < 20; ++i) {
        // The frames are 333333 µs apart, more than the 200000 µs of five a second, so each must
        // pass.
        EXPECT_TRUE(slow.Accept(int64_t{i} * 333333)) << "frame " << i;  // three a second
    }
    FrameRateLimiter paused;
    EXPECT_TRUE(paused.Accept(0));
    // Only 100 ms after the accepted frame, half the distance between two accepted ones.
    EXPECT_FALSE(paused.Accept(100000));
    // Five seconds of silence, then 30 a second again: the frames after the pause follow a
    // new grid from the first of them (5.2 s, 5.4 s, 5.6 s, 5.8 s), with no catching up.
    EXPECT_TRUE(paused.Accept(5000000));
    int acceptedAfter = 0;
    for (int i = 1; i < 30; ++i) {
        acceptedAfter += paused.Accept(5000000 + i * 33333) ? 1 : 0;
    }
    // Those are i = 6, 12, 18 and 24. Six steps make 199998 µs, 2 µs short of 200 ms, and must
    // still count as on time. The loop ends at 966657 µs, before a fifth one would be due.
    EXPECT_EQ(acceptedAfter, 4);
}

// Pattern keeps the fake camera's own picture and compares it through MatchesPattern, which suits
// frames passed on without conversion. Split uses FillSplit and compares mean brightness, which
// survives lossy decoding and scaling.
enum class Content { Pattern, Split };

// One camera and what must come of it: the fields up to rowPadding set the camera up, the rest is
// expected.
struct NegotiationCase {
    const char* name;
    std::vector<FakeFormat> formats;
    // The form the camera is in before Open. It matters for the choice: a YUYV or BGR24 already
    // set is kept when it offers 176 x 144, whatever the order of the list, while a current MJPEG
    // gives way to a raw format.
    uint32_t current;
    uint32_t currentWidth;
    uint32_t currentHeight;
    // Extra bytes the camera puts after each row. Such rows cannot be passed on as they are, so a
    // padded YUYV camera of the right size still counts as converted.
    uint32_t rowPadding;
    // Expected.
    uint32_t driverFormat;
    // The width the camera must be left at, which differs from 176 where it does not offer 176 x
    // 144.
    uint32_t driverWidth;
    bool converted;
    bool yuy2;
    Content content;
    // Mean studio-range luma of each half. JPEG levels are full range, so 60 becomes 16 + 60 * 219
    // / 255 = 67.5 and 200 becomes 187.8; YUYV samples pass unchanged as 60 and 200. Both stay 0
    // for Pattern cases, which do not read them.
    double leftLuma;
    double rightLuma;
};

// Opens a fresh camera for each case, checks the format left in the driver and the header that
// capture announces, then streams and compares the delivered pictures with that header.
TEST(V4l2Negotiation, FormatChoiceAndWhatIsDelivered) {
    const std::vector<NegotiationCase> cases = {
        {"YUYV kept",
         {{kBgr, kSmallAndLarge}, {kYuyv, kSmallAndLarge}},
         kYuyv,
         640,
         480,
         0,
         kYuyv,
         176,
         false,
         true,
         Content::Pattern,
         0,
         0},
        {"BGR24 kept",
         {{kYuyv, kSmallAndLarge}, {kBgr, kSmallAndLarge}},
         kBgr,
         640,
         480,
         0,
         kBgr,
         176,
         false,
         false,
         Content::Pattern,
         0,
         0},
        {"YUYV preferred over a current MJPEG",
         {{kMjpeg, kSmallAndLarge}, {kBgr, kSmallAndLarge}, {kYuyv, kSmallAndLarge}},
         kMjpeg,
         640,
         480,
         0,
         kYuyv,
         176,
         false,
         true,
         Content::Pattern,
         0,
         0},
        {"BGR24 when there is no YUYV",
         {{kMjpeg, kSmallAndLarge}, {kBgr, kSmallAndLarge}},
         kMjpeg,
         640,
         480,
         0,
         kBgr,
         176,
         false,
         false,
         Content::Pattern,
         0,
         0},
        {"MJPEG only: decoded",
         {{kMjpeg, kSmallAndLarge}},
         kMjpeg,
         640,
         480,
         0,
         kMjpeg,
         176,
         true,
         true,
         Content::Split,
         67.5,
         187.8},
        {"176 x 144 only as MJPEG",
         {{kYuyv, kLargeOnly}, {kMjpeg, kSmallAndLarge}},
         kYuyv,
         640,
         480,
         0,
         kMjpeg,
         176,
         true,
         true,
         Content::Split,
         67.5,
         187.8},
        {"YUYV refusing 176 x 144: scaled",
         {{kYuyv, kLargeOnly}},
         kYuyv,
         1280,
         720,
         0,
         kYuyv,
         640,
         true,
         true,
         Content::Split,
         60,
         200},
        {"BGR24 refusing 176 x 144: scaled",
         {{kBgr, {{352, 288}}}},
         kBgr,
         352,
         288,
         0,
         kBgr,
         352,
         true,
         true,
         Content::Split,
         16,
         235},
        {"MJPEG refusing 176 x 144: decoded and scaled",
         {{kMjpeg, kLargeOnly}},
         kMjpeg,
         640,
         480,
         0,
         kMjpeg,
         640,
         true,
         true,
         Content::Split,
         67.5,
         187.8},
        {"padded YUYV rows",
         {{kYuyv, kSmallAndLarge}},
         kYuyv,
         176,
         144,
         64,
         kYuyv,
         176,
         true,
         true,
         Content::Split,
         60,
         200},
    };
    for (const NegotiationCase& test : cases) {
        SCOPED_TRACE(test.name);
        FakeRig rig;
        auto camera = rig.AddCamera("/dev/video0", test.formats, test.current, test.currentWidth,
                                    test.currentHeight);
        camera->rowPadding = test.rowPadding;
        if (test.content == Content::Split) {
            // The fill function is stored in the camera itself, so a plain pointer lasts long
            // enough and the camera does not come to own itself.
            FakeCamera* raw = camera.get();
            camera->fill = [raw](uint64_t, uint8_t* data, size_t capacity) {
                return FillSplit(*raw, data, capacity);
            };
        }
        // At 30 frames a second, frames 0, 6, 12 and so on up to 36 are due for the owner. That
        // makes seven, and the test asks for six.
        camera->frameLimit = 40;
        auto capture = rig.Make();
        RecordingOwner owner(rig.clock);
        capture->SetOwner(&owner);
        ASSERT_EQ(capture->Open(), 1);
        EXPECT_TRUE(rig.messages.texts.empty());
        EXPECT_EQ(camera->currentFourcc, test.driverFormat);
        EXPECT_EQ(camera->currentWidth, test.driverWidth);
        // Open writes exactly one line, naming the node and saying whether frames are passed on
        // directly or converted.
        ASSERT_EQ(rig.infoLines.size(), 1u);
        EXPECT_NE(rig.infoLines[0].find("/dev/video0"), std::string::npos) << rig.infoLines[0];
        EXPECT_NE(rig.infoLines[0].find(test.converted ? "converted" : "direct"), std::string::npos)
            << rig.infoLines[0];

        const FrameHeader& header = capture->VideoFormat();
        EXPECT_EQ(header.width, 176);
        EXPECT_EQ(header.IsYuy2(), test.yuy2);
        // YUY2 packs two pixels into four bytes, 16 bits a pixel; BGR24 takes 24. Converted frames
        // are YUY2 in all cases, even from a BGR24 camera.
        EXPECT_EQ(header.bitCount, test.yuy2 ? 16 : 24);
        EXPECT_FALSE(header.BottomUp());
        // A negative height means that the first row is the top one, the sign convention of bitmap
        // headers.
        EXPECT_EQ(header.height, -144);

        ASSERT_EQ(capture->Start(), 1);
        // A frame is produced before it is delivered, so the end of production alone does not
        // prove that the owner has its frames.
        ASSERT_TRUE(camera->WaitUntilProduced(40));
        ASSERT_TRUE(owner.WaitForFrames(6));
        // Once Stop has returned the capture thread adds nothing more, so the recorded frames can
        // be read without a lock.
        capture->Stop();
        ASSERT_GE(owner.frames.size(), 6u);
        for (const auto& frame : owner.frames) {
            ASSERT_EQ(frame.size(), test.yuy2 ? kFrameYuy2Bytes : kFrameBgrBytes);
            if (test.content == Content::Pattern) {
                EXPECT_TRUE(MatchesPattern(frame));
            } else {
                // The split lies at column 88. Columns 80 to 95 are left out because JPEG
                // compression and scaling blur the edge; the padding bytes of 0xEE, if they got
                // into the picture, would shift these means.
                EXPECT_NEAR(MeanLuma(frame, 0, 80, 0, 144), test.leftLuma, 5);
                EXPECT_NEAR(MeanLuma(frame, 96, 176, 0, 144), test.rightLuma, 5);
            }
        }
    }
}

// At a capture size above 176 x 144: the largest size the camera lists up to it, raw where the
// camera reaches the capture rate raw there, else MJPEG; full frames of that size (or fitted
// into the capture size) and 176 x 144 frames made of them.
TEST(V4l2Negotiation, TheLargestSizeUpToTheCaptureSizeAtTheCaptureRate) {
    using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;
    const Sizes kThree = {{176, 144}, {640, 480}, {1280, 720}};
    // Again the camera first and then the expected result: the driver's form, the size and layout
    // of the full frames, and the brightness of the 176 x 144 frames made from them.
    struct Case {
        const char* name;
        std::vector<FakeFormat> formats;
        // False makes a camera that does not say which sizes it has, so capture must find out by
        // asking for the one it wants.
        bool listsSizes;
        int captureWidth;
        int captureHeight;
        // Expected.
        uint32_t driverFormat;
        uint32_t driverWidth;
        uint32_t driverHeight;
        int fullWidth;
        int fullHeight;
        // Decoded MJPEG stays planar 4:2:0 when it needs no scaling; raw YUYV and pictures fitted
        // to the capture size are YUY2.
        PixelLayout fullLayout;
        double leftLuma;
        double rightLuma;
    };
    // The third part of a format gives the rates in the order of its sizes: {30, 10} means 640 x
    // 480 at 30 a second and 1280 x 720 at 10. At 1280 x 720 that YUYV misses the wanted 15, so
    // MJPEG is taken. With YUYV at 10 as the only choice, the size is kept and the rate falls
    // short.
    const std::vector<Case> cases = {
        {"YUYV at the capture size",
         {{kMjpeg, kThree}, {kYuyv, kThree}},
         true,
         640,
         480,
         kYuyv,
         640,
         480,
         640,
         480,
         PixelLayout::Yuy2,
         60,
         200},
        {"MJPEG where YUYV is too slow at that size",
         {{kYuyv, {{640, 480}, {1280, 720}}, {30, 10}}, {kMjpeg, {{640, 480}, {1280, 720}}}},
         true,
         1280,
         720,
         kMjpeg,
         1280,
         720,
         1280,
         720,
         PixelLayout::Yuv420,
         67.5,
         187.8},
        {"the fastest where nothing reaches the rate",
         {{kYuyv, {{1280, 720}}, {10}}},
         true,
         1280,
         720,
         kYuyv,
         1280,
         720,
         1280,
         720,
         PixelLayout::Yuy2,
         60,
         200},
        {"only larger sizes: the smallest, fitted",
         {{kYuyv, {{800, 600}, {1024, 768}}}},
         true,
         640,
         480,
         kYuyv,
         800,
         600,
         640,
         480,
         PixelLayout::Yuy2,
         60,
         200},
        {"a wide picture into a 4:3 size",
         {{kMjpeg, {{1280, 720}}}},
         true,
         640,
         480,
         kMjpeg,
         1280,
         720,
         640,
         360,
         PixelLayout::Yuy2,
         67.5,
         187.8},
        {"a camera that lists no sizes",
         {{kYuyv, {{640, 480}, {1280, 720}}}},
         false,
         640,
         480,
         kYuyv,
         640,
         480,
         640,
         480,
         PixelLayout::Yuy2,
         60,
         200},
        {"a range of sizes",
         {{kYuyv, {{160, 128}, {1280, 960}}, {}, true}},
         true,
         640,
         480,
         kYuyv,
         640,
         480,
         640,
         480,
         PixelLayout::Yuy2,
         60,
         200},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeRig rig;
        // The camera starts in the first size of its first format, so every case needs at least
        // one of each.
        auto camera = rig.AddCamera("/dev/video0", test.formats, test.formats.front().fourcc,
                                    test.formats.front().sizes.front().first,
                                    test.formats.front().sizes.front().second);
        camera->listsSizes = test.listsSizes;
        FakeCamera* raw = camera.get();
        camera->fill = [raw](uint64_t, uint8_t* data, size_t capacity) {
            return FillSplit(*raw, data, capacity);
        };
        camera->frameLimit = 60;
        // The last three arguments are the capture size and the capture rate, which must reach the
        // driver as requestedRate.
        auto capture = rig.Make("", test.captureWidth, test.captureHeight, 15);
        RecordingOwner owner(rig.clock, 8);
        capture->SetOwner(&owner);
        ASSERT_EQ(capture->Open(), 1);
        EXPECT_EQ(camera->currentFourcc, test.driverFormat);
        EXPECT_EQ(camera->currentWidth, test.driverWidth);
        EXPECT_EQ(camera->currentHeight, test.driverHeight);
        EXPECT_EQ(camera->requestedRate, 15u);
        EXPECT_EQ(capture->FullWidth(), test.fullWidth);
        EXPECT_EQ(capture->FullHeight(), test.fullHeight);
        EXPECT_TRUE(capture->VideoFormat().IsYuy2());
        ASSERT_EQ(rig.infoLines.size(), 1u);
        // The owner's frame is always 176 x 144 and the camera runs at a larger size in every
        // case, so the line must say "converted".
        EXPECT_NE(rig.infoLines[0].find(", converted to YUY2 176x144"), std::string::npos)
            << rig.infoLines[0];

        ASSERT_EQ(capture->Start(), 1);
        ASSERT_TRUE(camera->WaitUntilProduced(60));
        ASSERT_TRUE(owner.WaitForFrames(4));
        capture->Stop();
        // The owner's lists run in step: entry i of frames, fullShapes and fullFrames comes from
        // the same picture.
        for (size_t i = 0; i < owner.frames.size(); ++i) {
            ASSERT_EQ(owner.frames[i].size(), kFrameYuy2Bytes);
            EXPECT_NEAR(MeanLuma(owner.frames[i], 0, 80, 0, 144), test.leftLuma, 5);
            EXPECT_NEAR(MeanLuma(owner.frames[i], 96, 176, 0, 144), test.rightLuma, 5);
            const FullFrame& full = owner.fullShapes[i];
            EXPECT_EQ(full.width, test.fullWidth);
            EXPECT_EQ(full.height, test.fullHeight);
            EXPECT_EQ(full.layout, test.fullLayout);
            EXPECT_EQ(owner.fullFrames[i].size(),
                      PackedBytes(test.fullLayout, test.fullWidth, test.fullHeight));
            // The frame's own left and right: the first and last luma sample of its first row.
            const uint8_t* row = owner.fullFrames[i].data();
            // The byte offset of the last luma sample in the row. YUY2 has luma in every second
            // byte, so 640 pixels give 639 * 2 = 1278; in 4:2:0 the luma plane comes first with a
            // byte a pixel, so 1280 pixels give 1279.
            const size_t last = test.fullLayout == PixelLayout::Yuy2
                                    ? static_cast<size_t>(test.fullWidth - 1) * 2
                                    : static_cast<size_t>(test.fullWidth - 1);
            // As the camera gave it: JPEG's levels are full range, the 176 x 144 frame's and
            // a frame fitted to the size studio levels.
            const bool studio = test.fullLayout == PixelLayout::Yuy2;
            // The unscaled MJPEG case shows both ranges at once: its full frame has 60 and 200,
            // while the 176 x 144 frame made from it has 67.5 and 187.8.
            EXPECT_NEAR(row[0], studio ? test.leftLuma : 60, 3);
            EXPECT_NEAR(row[last], studio ? test.rightLuma : 200, 3);
        }
    }
}

// Every frame at the capture rate to the full-frame sink while it wants them, five a second
// with the 176 x 144 frame to the owner; each with the time it came.
TEST(V4l2Streaming, FullFramesAtTheCaptureRateFiveOfThemToTheOwner) {
    // The owner's share must be the same whether or not the sink takes frames, so the checks on
    // the owner run in both rounds.
    for (bool wanted : {true, false}) {
        SCOPED_TRACE(wanted ? "the sink wants frames" : "the sink wants none");
        FakeRig rig;
        auto camera = rig.AddCamera("/dev/video0", {{kYuyv, kSmallAndLarge}}, kYuyv, 640, 480);
        camera->frameLimit = 300;  // ten seconds at 30 a second
        auto capture = rig.Make("", 640, 480, 15);
        RecordingOwner owner(rig.clock, 0);
        RecordingSink sink;
        sink.wants = wanted;
        capture->SetOwner(&owner);
        capture->SetFullFrameSink(&sink);
        ASSERT_EQ(capture->Open(), 1);
        ASSERT_EQ(capture->Start(), 1);
        ASSERT_TRUE(camera->WaitUntilProduced(300));
        ASSERT_TRUE(owner.WaitForFrames(49));
        capture->Stop();
        EXPECT_GE(owner.Count(), 49u);
        EXPECT_LE(owner.Count(), 51u);
        for (size_t i = 1; i < owner.times.size(); ++i) {
            // Six camera steps of 33333 µs make 199998, the spacing of five a second on this
            // clock.
            EXPECT_GE(owner.times[i] - owner.times[i - 1], 199998) << "frame " << i;
            // Comparing differences leaves the start of the two clocks open, but shows that a full
            // frame carries the time of its own picture.
            EXPECT_EQ(owner.fullShapes[i].captureTimeUs - owner.fullShapes[i - 1].captureTimeUs,
                      owner.times[i] - owner.times[i - 1]);
        }
        // The sink is asked again as frames come, even while it refuses them, so it can begin to
        // take frames in mid-stream. At 15 a second, ten seconds give about 150 questions.
        EXPECT_GT(sink.asked.load(), 140);
        if (!wanted) {
            EXPECT_EQ(sink.Count(), 0u);
            continue;
        }
        EXPECT_GE(sink.Count(), 148u);
        EXPECT_LE(sink.Count(), 151u);
        for (size_t i = 1; i < sink.frames.size(); ++i) {
            // Two camera steps of 33333 µs, so about every second frame of the camera reaches the
            // sink.
            EXPECT_GE(sink.frames[i].captureTimeUs - sink.frames[i - 1].captureTimeUs, 66666);
            EXPECT_EQ(sink.frames[i].width, 640);
        }
    }
}

// An MJPEG frame that neither the owner nor the sink takes is not even decoded: frames that are
// no JPEG at all pass unnoticed then, and are found out once the sink wants every frame.
TEST(V4l2Streaming, AnMjpegFrameNobodyWantsIsNotDecoded) {
    for (bool wanted : {false, true}) {
        SCOPED_TRACE(wanted ? "the sink wants frames" : "the sink wants none");
        LogCapture log;
        FakeRig rig;
        auto camera = rig.AddCamera("/dev/video0", {{kMjpeg, kSmallAndLarge}}, kMjpeg, 640, 480);
        FakeCamera* raw = camera.get();
        // The owner's five a second are every sixth frame of a camera at 30 a second.
        camera->fill = [raw](uint64_t index, uint8_t* data, size_t capacity) -> uint32_t {
            // Frames 0, 6, 12 and so on are real JPEGs, the rest 700 bytes without a JPEG header.
            // With an unwilling sink only the good ones fall due; at 15 a second frames 2 and 4
            // fall due as well and fail to decode.
            if (index % 6 != 0) {
                std::memset(data, 0x5A, 700);
                return 700;
            }
            return FillSplit(*raw, data, capacity);
        };
        camera->frameLimit = 120;
        auto capture = rig.Make("", 640, 480, 15);
        RecordingOwner owner(rig.clock, 4);
        RecordingSink sink;
        sink.wants = wanted;
        capture->SetOwner(&owner);
        capture->SetFullFrameSink(&sink);
        ASSERT_EQ(capture->Open(), 1);
        ASSERT_EQ(capture->Start(), 1);
        ASSERT_TRUE(camera->WaitUntilProduced(120));
        capture->Stop();
        // Of 120 frames every sixth is due for the owner, which makes 20, with one to spare.
        EXPECT_GE(owner.Count(), 19u);
        for (const auto& frame : owner.frames) {
            EXPECT_NEAR(MeanLuma(frame, 0, 80, 0, 144), 67.5, 5);
        }
        // The warning is the only trace of an attempt to decode a bad frame, so its absence shows
        // that the frame was left alone.
        const size_t warned =
            log.Matching({"warning capture: a JPEG frame could not be read"}).size();
        if (wanted) {
            EXPECT_GT(warned, 0u) << log.Text();
            // The sink is offered every second frame. Multiples of six are among those, so each
            // picture the owner gets also goes to the sink, and the counts agree.
            EXPECT_EQ(sink.Count(), owner.Count()) << "only the good frames reach the sink";
        } else {
            EXPECT_EQ(warned, 0u) << log.Text();
        }
    }
}

// Sizes a camera may answer with that have an odd side, or are tiny: the full frames lose the
// odd column or row, the 176 x 144 frames are made of them, and nothing breaks.
TEST(V4l2Streaming, OddAndTinySizesGiveEvenFullFrames) {
    // The size the camera insists on, the capture size asked for, and the full size that must
    // result, for example 175 x 143 giving 174 x 142.
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t width;
        uint32_t height;
        int captureWidth;
        int captureHeight;
        int fullWidth;
        int fullHeight;
    };
    const std::vector<Case> cases = {
        {"MJPEG 641x481", kMjpeg, 641, 481, 640, 480, 640, 480},
        {"YUYV 641x481", kYuyv, 641, 481, 640, 480, 640, 480},
        {"BGR24 175x143", kBgr, 175, 143, 176, 144, 174, 142},
        {"MJPEG 7x5", kMjpeg, 7, 5, 640, 480, 6, 4},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeRig rig;
        // The camera has a single size, so it keeps this one whatever capture asks for.
        auto camera = rig.AddCamera("/dev/video0", {{test.format, {{test.width, test.height}}}},
                                    test.format, test.width, test.height);
        FakeCamera* raw = camera.get();
        camera->fill = [raw](uint64_t, uint8_t* data, size_t capacity) {
            return FillSplit(*raw, data, capacity);
        };
        camera->frameLimit = 40;
        RecordingSink sink;
        auto capture = rig.Make("", test.captureWidth, test.captureHeight, 15);
        RecordingOwner owner(rig.clock, 4);
        capture->SetOwner(&owner);
        capture->SetFullFrameSink(&sink);
        ASSERT_EQ(capture->Open(), 1);
        EXPECT_EQ(capture->FullWidth(), test.fullWidth);
        EXPECT_EQ(capture->FullHeight(), test.fullHeight);
        ASSERT_EQ(capture->Start(), 1);
        ASSERT_TRUE(camera->WaitUntilProduced(40));
        ASSERT_TRUE(owner.WaitForFrames(3));
        capture->Stop();
        ASSERT_GT(sink.Count(), 0u);
        EXPECT_EQ(sink.frames[0].width, test.fullWidth);
        EXPECT_EQ(sink.frames[0].height, test.fullHeight);
        for (size_t i = 0; i < owner.frames.size(); ++i) {
            ASSERT_EQ(owner.frames[i].size(), kFrameYuy2Bytes);
            EXPECT_EQ(owner.fullShapes[i].width, test.fullWidth);
            // Only the order of the two halves is checked. A 6 x 4 picture stretched to 176
            // columns has about 29 columns to a pixel, so the edge at 88 may be smeared from about
            // 59 to 117, which is why the middle is left out.
            EXPECT_LT(MeanLuma(owner.frames[i], 0, 60, 0, 144),
                      MeanLuma(owner.frames[i], 116, 176, 0, 144))
                << "dark left, bright right";
        }
    }
}

// A camera that was found but has no usable format differs from no camera at all: Open fails, yet
// the user gets no message. Equal opens and closes show that the failed Open gave the node back,
// and Start and Stop must cope with that state.
TEST(V4l2Negotiation, UnusableFormatFailsWithoutMessageAndClosesTheDevice) {
    FakeRig rig;
    auto camera = rig.AddCamera("/dev/video0", {{kGrey, kSmallAndLarge}}, kGrey, 640, 480);
    auto capture = rig.Make();
    EXPECT_EQ(capture->Open(), 0);
    EXPECT_TRUE(rig.messages.texts.empty());
    EXPECT_EQ(camera->opens, camera->closes);
    EXPECT_EQ(capture->Start(), 0);
    capture->Stop();
}

// Setting the rate is a request. A camera that refuses it still works, since capture thins the
// frames for the owner itself.
TEST(V4l2Negotiation, FrameRateRefusalIsNoFailure) {
    FakeRig rig;
    auto camera = rig.AddCamera("/dev/video0", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    camera->acceptParameters = false;
    auto capture = rig.Make();
    EXPECT_EQ(capture->Open(), 1);
}

// With no source named, the nodes are tried in turn, and those that cannot be opened, cannot
// capture video or cannot stream are passed over. A named source goes straight to its node.
TEST(V4l2Device, FirstStreamingCaptureNodeOrTheNamedOne) {
    FakeRig rig;
    // video0 is missing (nodes listed but not openable), video1 a metadata node.
    rig.nodes.push_back("/dev/video0");
    auto metadata = rig.AddCamera("/dev/video1", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    // A node that streams metadata, as many USB cameras offer beside their video node; streaming
    // alone must not make it a camera.
    metadata->capabilities = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    auto noStreaming = rig.AddCamera("/dev/video2", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    // Captures video but only through read(), which is not enough because capture needs streaming
    // buffers.
    noStreaming->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
    auto first = rig.AddCamera("/dev/video3", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    auto second = rig.AddCamera("/dev/video4", {{kBgr, kSmallAndLarge}}, kBgr, 176, 144);

    auto capture = rig.Make();
    ASSERT_EQ(capture->Open(), 1);
    EXPECT_NE(capture->SourceDescription().find("/dev/video3"), std::string::npos);
    // A node that was opened only to be asked must be closed again once it is passed over.
    EXPECT_EQ(metadata->opens, metadata->closes);
    // The search ends at the first node that will do, so later cameras are not touched.
    EXPECT_EQ(second->opens, 0);
    capture->Stop();

    FakeRig named;
    named.AddCamera("/dev/video3", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    auto chosen = named.AddCamera("/dev/video4", {{kBgr, kSmallAndLarge}}, kBgr, 176, 144);
    auto namedCapture = named.Make("/dev/video4");
    ASSERT_EQ(namedCapture->Open(), 1);
    // The named camera offers BGR24 at 176 x 144, so its frames go out as BGR24; the YUYV camera
    // would have answered otherwise.
    EXPECT_FALSE(namedCapture->VideoFormat().IsYuy2());
    EXPECT_EQ(named.cameras["/dev/video3"]->opens, 0);
}

// Each way of finding no camera shows the one message, and the log says what was tried and
// why it failed.
TEST(V4l2Device, NoDeviceShowsTheMessageOnceAndTheLogSaysWhy) {
    // Which node the rig has, if any: one for metadata, or one that captures but cannot stream.
    enum class Node { None, Metadata, NoStreaming };
    struct Case {
        const char* name;
        // Empty searches all nodes, "none" turns the camera off, a path names one node, and other
        // words are refused.
        std::string source;
        Node node;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no nodes", "", Node::None, "no V4L2 capture device: there is no /dev/video node"},
        {"only a metadata node", "", Node::Metadata,
         "no V4L2 capture device: /dev/video0 (Fake Camera) cannot capture video "
         "(VIDIOC_QUERYCAP)"},
        {"a node that cannot stream", "", Node::NoStreaming,
         "no V4L2 capture device: /dev/video0 (Fake Camera) cannot stream (VIDIOC_QUERYCAP)"},
        {"named node missing", "/dev/video7", Node::Metadata,
         "/dev/video7 cannot be opened: No such file or directory"},
        {"none", "none", Node::Metadata, "no camera: the camera source is 'none'"},
        {"bogus", "bogus", Node::Metadata, "unknown camera source 'bogus'"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        LogCapture log;
        FakeRig rig;
        if (test.node != Node::None) {
            auto node = rig.AddCamera("/dev/video0", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
            node->capabilities = test.node == Node::Metadata
                                     ? V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING
                                     : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
        }
        auto capture = rig.Make(test.source);
        RecordingOwner owner;
        capture->SetOwner(&owner);
        EXPECT_EQ(capture->Open(), 0);
        // The user sees the same single text in every case; the reason goes to the log alone.
        EXPECT_EQ(rig.messages.texts, std::vector<std::string>{kNoCaptureDeviceText});
        EXPECT_TRUE(rig.infoLines.empty());
        EXPECT_EQ(log.Matching({"error capture: " + test.logged}).size(), 1u) << log.Text();
        EXPECT_EQ(capture->Start(), 0);
        capture->Stop();
        // Stop must be harmless after a failed Open and when repeated, and must not show the
        // message again, as the count below confirms.
        capture->Stop();
        EXPECT_EQ(rig.messages.texts.size(), 1u);
        EXPECT_EQ(owner.Count(), 0u);
    }
}

// A camera that opens but refuses to stream: no frames, and the log names the call and the
// error.
TEST(V4l2Device, StreamingThatCannotStartIsLoggedWithTheCallAndItsError) {
    LogCapture log;
    FakeRig rig;
    auto camera = rig.AddCamera("/dev/video0", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    // Makes the fake refuse VIDIOC_STREAMON, which is called in Start and not in Open; that is why
    // Open still succeeds here.
    camera->streamOnError = EBUSY;
    auto capture = rig.Make();
    ASSERT_EQ(capture->Open(), 1);
    EXPECT_EQ(capture->Start(), 0);
    capture->Stop();
    EXPECT_EQ(log.Matching({"error capture: /dev/video0 cannot stream: VIDIOC_STREAMON: Device or "
                            "resource busy"})
                  .size(),
              1u)
        << log.Text();
}

// The same five a second as in the limiter's own test, but through the whole path from the camera
// to the owner, at the owner's own size of 176 x 144.
TEST(V4l2Streaming, FivePerSecondFromAThirtyPerSecondCamera) {
    FakeRig rig;
    auto camera = rig.AddCamera("/dev/video0", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    camera->frameLimit = 300;  // ten seconds
    auto capture = rig.Make();
    RecordingOwner owner(rig.clock, 0);
    capture->SetOwner(&owner);
    ASSERT_EQ(capture->Open(), 1);
    ASSERT_EQ(capture->Start(), 1);
    ASSERT_TRUE(camera->WaitUntilProduced(300));
    ASSERT_TRUE(owner.WaitForFrames(50));
    capture->Stop();
    // Frames 0, 6, 12 and so on up to 294 make 50; one more is allowed.
    EXPECT_GE(owner.lengths.size(), 50u);
    EXPECT_LE(owner.lengths.size(), 51u);
    for (size_t i = 1; i < owner.times.size(); ++i) {
        EXPECT_GE(owner.times[i] - owner.times[i - 1], 199998) << "frame " << i;
    }
    for (uint32_t length : owner.lengths) {
        EXPECT_EQ(length, kFrameYuy2Bytes);
    }
}

TEST(V4l2Streaming, BrokenJpegFramesAreSkipped) {
    FakeRig rig;
    auto camera = rig.AddCamera("/dev/video0", {{kMjpeg, kSmallAndLarge}}, kMjpeg, 176, 144);
    FakeCamera* raw = camera.get();
    // In turn a good frame, one that is no JPEG, and one cut to a third of its length.
    camera->fill = [raw](uint64_t index, uint8_t* data, size_t capacity) -> uint32_t {
        if (index % 3 == 1) {
            std::memset(data, 0x5A, 700);  // not a JPEG at all
            return 700;
        }
        if (index % 3 == 2) {
            return FillSplit(*raw, data, capacity) / 3;  // cut off
        }
        return FillSplit(*raw, data, capacity);
    };
    camera->frameLimit = 150;
    auto capture = rig.Make();
    RecordingOwner owner(rig.clock, 100);
    capture->SetOwner(&owner);
    ASSERT_EQ(capture->Open(), 1);
    ASSERT_EQ(capture->Start(), 1);
    ASSERT_TRUE(camera->WaitUntilProduced(150));
    capture->Stop();
    // Five seconds at five a second give at most about 25 frames. The floor of 20 shows that bad
    // frames do not stop the stream or starve the owner.
    EXPECT_GE(owner.frames.size(), 20u);
    for (const auto& frame : owner.frames) {
        ASSERT_EQ(frame.size(), kFrameYuy2Bytes);
        // A cut-off JPEG may decode to a partial picture; the top rows are always there.
        EXPECT_NEAR(MeanLuma(frame, 0, 80, 0, 16), 67.5, 5);
        EXPECT_NEAR(MeanLuma(frame, 96, 176, 0, 16), 187.8, 5);
    }
}

// The camera has no frame limit here, so nothing but Stop can end the stream. The counters then
// show that everything was taken once and given back once.
TEST(V4l2Streaming, StopEndsEverythingAndMayBeRepeated) {
    FakeRig rig;
    auto camera = rig.AddCamera("/dev/video0", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    auto capture = rig.Make();
    RecordingOwner owner(rig.clock, 0);
    capture->SetOwner(&owner);
    ASSERT_EQ(capture->Open(), 1);
    ASSERT_EQ(capture->Start(), 1);
    EXPECT_EQ(capture->Start(), 1);  // already streaming: no second thread
    ASSERT_TRUE(owner.WaitForFrames(20));
    capture->Stop();
    // From here on the owner counts a further call as one made after Stop.
    owner.stopReturned = true;
    const size_t delivered = owner.Count();
    // Taken after the first Stop, so the comparisons below show that neither the camera nor the
    // delivery went on.
    const uint64_t produced = camera->produced;
    capture->Stop();
    EXPECT_EQ(owner.callsAfterStop, 0);
    EXPECT_EQ(owner.Count(), delivered);
    EXPECT_EQ(camera->produced, produced);
    EXPECT_EQ(camera->streamOns, 1);
    EXPECT_EQ(camera->streamOffs, 1);
    // Three buffers, each mapped once and unmapped once; a repeated Start that set up streaming
    // again would raise the count.
    EXPECT_EQ(camera->maps, 3);
    EXPECT_EQ(camera->unmaps, 3);
    EXPECT_EQ(camera->opens, 1);
    EXPECT_EQ(camera->closes, 1);
    EXPECT_TRUE(camera->buffers.empty());  // driver buffers given back
    EXPECT_EQ(capture->Start(), 0);        // not reopened
    EXPECT_EQ(capture->Open(), 0);
}

// After two frames the capture thread sits in Select with nothing to read. Stop has to wake it, or
// it would have to wait until Select times out.
TEST(V4l2Streaming, StopWakesAWaitOnAQuietCamera) {
    FakeRig rig;
    auto camera = rig.AddCamera("/dev/video0", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    camera->frameLimit = 2;  // then silence, as a camera covered or stalled
    auto capture = rig.Make();
    RecordingOwner owner(rig.clock);
    capture->SetOwner(&owner);
    ASSERT_EQ(capture->Open(), 1);
    ASSERT_EQ(capture->Start(), 1);
    // Without this wait Stop could come before the thread blocks, and the test would pass without
    // trying the wake-up.
    ASSERT_TRUE(camera->WaitUntilSelectBlocks());
    capture->Stop();
    EXPECT_FALSE(camera->selectTimedOut);
    EXPECT_EQ(camera->closes, 1);
}

// Open already holds the device, so Stop must release it even when no thread was started, and a
// later Start must fail.
TEST(V4l2Streaming, StopBeforeStartReleasesTheDevice) {
    FakeRig rig;
    auto camera = rig.AddCamera("/dev/video0", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    auto capture = rig.Make();
    ASSERT_EQ(capture->Open(), 1);
    capture->Stop();
    EXPECT_EQ(camera->streamOns, 0);
    // Compared with maps and not with a number, so it holds wherever the buffers get mapped.
    EXPECT_EQ(camera->unmaps, camera->maps);
    EXPECT_EQ(camera->closes, 1);
    EXPECT_EQ(capture->Start(), 0);
}

// The owner may end capture from inside its own frame handler (a remote shutdown on the
// capture thread, say) without the thread joining itself.
TEST(V4l2Streaming, StopFromInsideOnFrame) {
    FakeRig rig;
    auto camera = rig.AddCamera("/dev/video0", {{kYuyv, kSmallAndLarge}}, kYuyv, 176, 144);
    auto capture = rig.Make();
    struct StoppingOwner : FrameOwner {
        VideoCapture* capture = nullptr;
        // Counted on the capture thread and polled by the test's thread, hence atomic.
        std::atomic<int> calls{0};
        void OnFrame(const uint8_t*, uint32_t, const FullFrame&) override {
            if (++calls == 3) {
                capture->Stop();
            }
        }
    } owner;
    owner.capture = capture.get();
    capture->SetOwner(&owner);
    ASSERT_EQ(capture->Open(), 1);
    ASSERT_EQ(capture->Start(), 1);
    // Gives up after 20000 sleeps of a millisecond, some twenty seconds, so a stream that stalls
    // fails the count below and does not hang the test.
    for (int turn = 0; turn < 20000 && owner.calls.load() < 3; ++turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The call inside the handler cannot wait for its own thread, so this one makes sure the
    // thread is finished. The owner is declared after the capture and destroyed before it, so the
    // thread must not outlive this point.
    capture->Stop();
    // Exactly three: once the handler has called Stop, no further frame is delivered.
    EXPECT_EQ(owner.calls.load(), 3);
    EXPECT_EQ(camera->closes, 1);
}

// The real device layer on nodes that are no cameras: the capability query fails and the
// user is told, as with no camera at all.
TEST(SystemV4l2Device, NodesThatAreNoCamerasAreNoDevice) {
    // The first path opens but knows no V4L2 calls, the second does not open, so the two fail at
    // different steps.
    for (const char* path : {"/dev/null", "/nonexistent/video0"}) {
        SCOPED_TRACE(path);
        CaptureOptions options;
        options.source = path;
        options.infoSink = [](const std::string&) {};
        VideoCapture capture(std::move(options));
        MessageLog messages;
        capture.SetMessageSink(messages.Sink());
        LogCapture log;
        EXPECT_EQ(capture.Open(), 0);
        EXPECT_EQ(messages.texts, std::vector<std::string>{kNoCaptureDeviceText});
        // The ends of both texts are the C library's wording for the error number: ENOTTY for a
        // call the node does not know, ENOENT for a missing file.
        const std::string why = std::string(path) == "/dev/null"
                                    ? "/dev/null is no V4L2 device: VIDIOC_QUERYCAP: "
                                      "Inappropriate ioctl for device"
                                    : "/nonexistent/video0 cannot be opened: No such file or "
                                      "directory";
        EXPECT_EQ(log.Matching({"error capture: " + why}).size(), 1u) << log.Text();
        capture.Stop();
    }
    SystemV4l2Device device;
    // Open returns 0 or a positive error number, while Select returns errors as negative numbers,
    // because 0 and 1 are answers there.
    EXPECT_EQ(device.Open("/nonexistent/video0"), ENOENT);
    EXPECT_EQ(device.Select(0), -EBADF);
    // Wake and Close must be harmless on a device that did not open, and Close may be repeated.
    device.Wake();
    device.Close();
    device.Close();
}

// A program with many files open gets descriptors past FD_SETSIZE for the camera and its
// wake-up: the wait must still see both.
TEST(SystemV4l2Device, WaitWorksOnDescriptorsPastOneThousandTwentyFour) {
    // Above 1024, the number of descriptors an fd_set can hold.
    constexpr int kFirstHighFd = 1100;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The 16 leave room for the device's own descriptors above the filled numbers. The soft limit
    // may be raised up to the hard one without privileges; if that is too low, the test is
    // skipped.
    if (limit.rlim_cur < kFirstHighFd + 16) {
        if (limit.rlim_max < kFirstHighFd + 16) {
            GTEST_SKIP() << "too few descriptors allowed";
        }
        limit.rlim_cur = kFirstHighFd + 16;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // Fill every lower number, so the device's own descriptors come out above them.
    std::vector<int> held;
    for (;;) {
        // The system hands out the lowest free number, so copying one descriptor again and again
        // closes every gap below 1100.
        const int fd = held.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                                    : ::fcntl(held.back(), F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // Getting a number this high proves that all lower ones are taken. This last one is closed
        // so that the device can use it.
        if (fd >= kFirstHighFd) {
            ::close(fd);
            break;
        }
        held.push_back(fd);
    }

    {
        SystemV4l2Device device;
        ASSERT_EQ(device.Open("/dev/null"), 0);
        // A result of 1 means there is something to read, which /dev/null reports at once.
        EXPECT_EQ(device.Select(1000), 1) << "/dev/null is always readable";
        device.Wake();
        // /dev/null is still readable now, so the 0 also shows that a wake-up wins over a waiting
        // frame; a camera that keeps sending could otherwise hold up Stop.
        EXPECT_EQ(device.Select(1000), 0) << "a wake-up ends the wait";
    }
    // Gives the low numbers back, since later tests in the same process need descriptors too.
    for (int fd : held) {
        ::close(fd);
    }
}

}  // namespace
