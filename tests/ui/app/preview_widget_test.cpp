#include "ui/app/preview_widget.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QPainter>
#include <QTest>
#include <QWidget>
#include <vector>

#include "platform/frame_format.h"
#include "platform/full_frame.h"
#include "support/pump_events.h"

namespace {

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
    int paints = 0;
};

// A preview in a shown and exposed window, as in the main window.
class ShownPreview {
  public:
    ShownPreview() {
        window.resize(320, 260);
        preview->setGeometry(10, 10, 290, 237);
        window.show();
        exposed = QTest::qWaitForWindowExposed(&window) &&
                  ProcessEventsUntil([this] { return preview->Showing(); });
    }

    QWidget window;
    PreviewWidget* preview = new PreviewWidget(&window);
    bool exposed = false;
};

// A 176 x 144 frame of bytes as it lies: YUY2 by its length, else 24-bit BGR.
FullFrame View(const std::vector<uint8_t>& frame, bool bottomUp = false) {
    return PackedFrame(frame.size() == kFrameYuy2Bytes ? PixelLayout::Yuy2 : PixelLayout::Bgr24,
                       kFrameWidth, kFrameHeight, frame.data(), bottomUp);
}

std::vector<uint8_t> Yuy2Frame(uint8_t y0, uint8_t y1, size_t bytes = kFrameYuy2Bytes) {
    std::vector<uint8_t> frame(bytes);
    for (size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = y0;
        frame[i + 1] = 128;
        frame[i + 2] = y1;
        frame[i + 3] = 128;
    }
    return frame;
}

TEST(PreviewWidget, BottomUpBgrStandsUpright) {
    ShownPreview shown;
    ASSERT_TRUE(shown.exposed);
    PreviewWidget& preview = *shown.preview;
    std::vector<uint8_t> frame(kFrameBgrBytes, 0);
    // The last row in memory is the top of the picture: make it red (B, G, R).
    for (int x = 0; x < kFrameWidth; ++x) {
        uint8_t* pixel = &frame[(kFrameHeight - 1) * kFrameWidth * 3 + x * 3];
        pixel[2] = 255;
    }
    preview.Present(View(frame, true));
    const QImage image = preview.CurrentImage();
    EXPECT_EQ(image.pixel(5, 0), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(5, kFrameHeight - 1), qRgb(0, 0, 0));

    preview.Present(View(frame, false));  // top-down
    EXPECT_EQ(preview.CurrentImage().pixel(5, kFrameHeight - 1), qRgb(255, 0, 0));
}

TEST(PreviewWidget, Yuy2IsConvertedAndOddSizesIgnored) {
    ShownPreview shown;
    ASSERT_TRUE(shown.exposed);
    PreviewWidget& preview = *shown.preview;
    EXPECT_EQ(preview.CurrentImage().pixel(0, 0), qRgb(0, 0, 0)) << "black before any frame";
    const std::vector<uint8_t> frame = Yuy2Frame(235, 16);
    preview.Present(View(frame));
    const QImage image = preview.CurrentImage();
    // The conversion of the alarm pictures: Y 235 is 254.9999, truncated.
    EXPECT_EQ(image.pixel(0, 0), qRgb(254, 254, 254));
    EXPECT_EQ(image.pixel(1, 0), qRgb(0, 0, 0));
    // A frame of another size leaves the picture as it was; so does any frame after Release.
    const std::vector<uint8_t> odd = Yuy2Frame(16, 16, size_t{320} * 240 * 2);
    preview.Present(PackedFrame(PixelLayout::Yuy2, 320, 240, odd.data()));
    EXPECT_EQ(preview.CurrentImage().pixel(0, 0), qRgb(254, 254, 254));
    preview.Release();
    std::vector<uint8_t> black(kFrameBgrBytes, 0);
    preview.Present(View(black));
    EXPECT_EQ(preview.CurrentImage().pixel(0, 0), qRgb(254, 254, 254));
}

// At a larger capture size the picture has that size, whatever form the frames come in:
// YUY2 with padded rows as a driver may give them, and the planes of a decoded MJPEG frame.
TEST(PreviewWidget, FramesOfTheCaptureSizeInEveryForm) {
    ShownPreview shown;
    ASSERT_TRUE(shown.exposed);
    PreviewWidget& preview = *shown.preview;
    preview.SetPictureSize(640, 480);
    EXPECT_EQ(preview.CurrentImage().size(), QSize(640, 480));
    EXPECT_EQ(preview.CurrentImage().pixel(0, 0), qRgb(0, 0, 0));

    constexpr int kStride = 640 * 2 + 64;
    std::vector<uint8_t> padded(static_cast<size_t>(kStride) * 480, 0xEE);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; x += 2) {
            uint8_t* pair = &padded[static_cast<size_t>(y) * kStride + static_cast<size_t>(x) * 2];
            pair[0] = pair[2] = y < 240 ? 235 : 16;
            pair[1] = pair[3] = 128;
        }
    }
    FullFrame frame = PackedFrame(PixelLayout::Yuy2, 640, 480, padded.data());
    frame.strides[0] = kStride;
    preview.Present(frame);
    QImage image = preview.CurrentImage();
    EXPECT_EQ(image.pixel(639, 0), qRgb(254, 254, 254));
    EXPECT_EQ(image.pixel(639, 479), qRgb(0, 0, 0)) << "the padding never shows";

    // Full-range planes (JPEG's): 255 is white, 0 black.
    std::vector<uint8_t> planes(PackedBytes(PixelLayout::Yuv420, 640, 480), 128);
    std::fill(planes.begin(), planes.begin() + ptrdiff_t{640} * 480, 0);
    std::fill(planes.begin(), planes.begin() + ptrdiff_t{640} * 240, 255);
    FullFrame decoded = PackedFrame(PixelLayout::Yuv420, 640, 480, planes.data());
    decoded.fullRange = true;
    preview.Present(decoded);
    image = preview.CurrentImage();
    EXPECT_EQ(image.pixel(10, 10), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(10, 470), qRgb(0, 0, 0));

    const std::vector<uint8_t> small = Yuy2Frame(235, 235);
    preview.Present(View(small));
    EXPECT_EQ(preview.CurrentImage().pixel(10, 470), qRgb(0, 0, 0))
        << "a frame of another size is left out";
}

// What is on the screen: the picture stretched to the control without smoothing, so each
// camera pixel becomes a block of whole screen pixels, with no blend at the edges.
TEST(PreviewWidget, PaintsThePictureStretchedWithoutSmoothing) {
    ShownPreview shown;
    ASSERT_TRUE(shown.exposed);
    PreviewWidget& preview = *shown.preview;
    // Columns alternate white and black.
    const std::vector<uint8_t> frame = Yuy2Frame(235, 16);
    preview.Present(View(frame));
    const QImage drawn = preview.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(drawn.size(), QSize(290, 237));
    for (int y : {0, 100, 236}) {
        SCOPED_TRACE(y);
        // Runs of one colour, each one camera column 1 or 2 screen pixels wide.
        std::vector<int> runs;
        QRgb previous = 0;
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb pixel = drawn.pixel(x, y);
            ASSERT_TRUE(pixel == qRgb(254, 254, 254) || pixel == qRgb(0, 0, 0))
                << "a blended pixel at x " << x << ": " << std::hex << pixel;
            if (x == 0 || pixel != previous) {
                runs.push_back(0);
            }
            ++runs.back();
            previous = pixel;
        }
        EXPECT_EQ(drawn.pixel(0, y), qRgb(254, 254, 254)) << "the first camera column is white";
        EXPECT_EQ(runs.size(), size_t(kFrameWidth));
        for (int run : runs) {
            EXPECT_TRUE(run == 1 || run == 2) << run;
        }
    }
}

// While the window is hidden or minimised a frame costs nothing: no conversion, no repaint.
// Shown again, the next frame is converted and painted.
TEST(PreviewWidget, AWindowOutOfSightDoesNoPreviewWork) {
    ShownPreview shown;
    ASSERT_TRUE(shown.exposed);
    PreviewWidget& preview = *shown.preview;
    PaintCounter counter(&preview);
    const std::vector<uint8_t> white = Yuy2Frame(235, 235);
    const std::vector<uint8_t> black = Yuy2Frame(16, 16);

    preview.Present(View(white));
    ASSERT_TRUE(ProcessEventsUntil([&] { return preview.FramesConverted() == 1; }));
    EXPECT_GT(counter.paints, 0);

    struct Case {
        const char* name;
        void (*away)(QWidget&);
        void (*back)(QWidget&);
    };
    const Case cases[] = {
        {"hidden", [](QWidget& w) { w.hide(); }, [](QWidget& w) { w.show(); }},
        {"minimised", [](QWidget& w) { w.showMinimized(); }, [](QWidget& w) { w.showNormal(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.away(shown.window);
        ASSERT_TRUE(ProcessEventsUntil([&] { return !preview.Showing(); }));
        // Whatever the window itself repaints on the change is done before counting.
        for (int round = 0; round < 20; ++round) {
            QCoreApplication::processEvents();
        }
        const long converted = preview.FramesConverted();
        const int paints = counter.paints;
        for (int frame = 0; frame < 10; ++frame) {
            preview.Present(View(black));
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(preview.FramesConverted(), converted);
        EXPECT_EQ(counter.paints, paints);
        EXPECT_EQ(preview.CurrentImage().pixel(0, 0), qRgb(254, 254, 254))
            << "frames out of sight are not even taken";

        c.back(shown.window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown.window));
        ASSERT_TRUE(ProcessEventsUntil([&] { return preview.Showing(); }));
        preview.Present(View(black));
        EXPECT_EQ(preview.CurrentImage().pixel(0, 0), qRgb(0, 0, 0));
        ASSERT_TRUE(ProcessEventsUntil([&] { return preview.FramesConverted() > converted; }));
        EXPECT_EQ(preview.FramesConverted(), converted + 1);
        preview.Present(View(white));
        ASSERT_TRUE(ProcessEventsUntil([&] { return preview.FramesConverted() > converted + 1; }));
    }
}

TEST(PreviewWidget, ANeverShownPreviewConvertsNothing) {
    PreviewWidget preview;
    const std::vector<uint8_t> white = Yuy2Frame(235, 235);
    preview.Present(View(white));
    EXPECT_FALSE(preview.Showing());
    EXPECT_EQ(preview.FramesConverted(), 0);
    EXPECT_EQ(preview.CurrentImage().pixel(0, 0), qRgb(0, 0, 0));
}

}  // namespace
