// The sizes full frames keep, and the hand-over of full frames to several sinks.
#include "capture/frame_shaper.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture/full_frame_fan_out.h"
#include "capture_test_support.h"

namespace {

TEST(FitFullSize, TheSourcesShapeWithinTheCaptureSizeAndEven) {
    struct Case {
        FrameSize source;
        FrameSize capture;
        FrameSize full;
    };
    const std::vector<Case> cases = {
        {{640, 480}, {640, 480}, {640, 480}},
        {{320, 240}, {640, 480}, {320, 240}},   // smaller: as it is
        {{641, 481}, {640, 480}, {640, 480}},   // odd: the last column and row go
        {{800, 600}, {640, 480}, {640, 480}},   // larger: shrunk
        {{1280, 720}, {640, 480}, {640, 360}},  // another shape: shrunk by the wider side
        {{1280, 720}, {176, 144}, {176, 98}},
        {{7, 5}, {640, 480}, {6, 4}},
        {{0, 0}, {640, 480}, {640, 480}},  // no size said: the capture size
    };
    for (const Case& c : cases) {
        const FrameSize full = FitFullSize(c.source, c.capture);
        EXPECT_EQ(full, c.full) << c.source.width << "x" << c.source.height << " into "
                                << c.capture.width << "x" << c.capture.height << ": " << full.width
                                << "x" << full.height;
    }
}

TEST(FullFrameFanOut, EachSinkGetsTheFramesItWants) {
    FullFrameFanOut fanOut;
    EXPECT_FALSE(fanOut.WantsFrames()) << "nobody there";
    RecordingSink preview;
    RecordingSink encoder;
    encoder.wants = false;
    ASSERT_TRUE(fanOut.Add(&preview));
    ASSERT_TRUE(fanOut.Add(&encoder));
    EXPECT_FALSE(fanOut.Add(nullptr));
    FullFrame frame;
    frame.width = 640;
    EXPECT_TRUE(fanOut.WantsFrames());
    fanOut.OnFullFrame(frame);
    preview.wants = false;
    EXPECT_FALSE(fanOut.WantsFrames());
    encoder.wants = true;
    fanOut.OnFullFrame(frame);
    EXPECT_EQ(preview.Count(), 1u);
    EXPECT_EQ(encoder.Count(), 1u);
    RecordingSink more[2];
    EXPECT_TRUE(fanOut.Add(&more[0]));
    EXPECT_TRUE(fanOut.Add(&more[1]));
    RecordingSink onceTooMany;
    EXPECT_FALSE(fanOut.Add(&onceTooMany));
}

}  // namespace
