// The preview on a real X server (Xvfb): the server stretches the camera picture into the
// preview's own window, and nothing is drawn while the window is out of sight.
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/frame_format.h"
#include "platform/full_frame.h"
#include "support/pump_events.h"
#include "ui/app/preview_scaling.h"
#include "ui/app/preview_widget.h"
#include "ui/app/x11_preview.h"

namespace {

// Columns alternate Y 235 and 16: white (254 after conversion) and black.
std::vector<uint8_t> StripedYuy2(uint8_t left, uint8_t right) {
    std::vector<uint8_t> frame(kFrameYuy2Bytes);
    for (size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = left;
        frame[i + 1] = 128;
        frame[i + 2] = right;
        frame[i + 3] = 128;
    }
    return frame;
}

xcb_connection_t* Connection() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// What the X server holds in a window, as 0xRRGGBB words (after the server has drawn what it
// was asked for: see Draw).
std::vector<uint32_t> WindowPixels(uint32_t window, int width, int height) {
    xcb_connection_t* connection = Connection();
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(
            connection,
            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                          static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
            nullptr),
        &std::free);
    if (!reply || xcb_get_image_data_length(reply.get()) < width * height * 4) {
        return {};
    }
    const auto* words = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply.get()));
    std::vector<uint32_t> pixels(words, words + ptrdiff_t{width} * height);
    for (uint32_t& pixel : pixels) {
        pixel &= 0xffffff;
    }
    return pixels;
}

class PreviewX11Test : public testing::Test {
  protected:
    void SetUp() override {
        window.resize(320, 260);
        preview->setGeometry(10, 10, 290, 237);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(ProcessEventsUntil([this] { return preview->Showing(); }));
    }

    // Presents a frame and waits until the server has drawn it. The preview draws on a
    // connection of its own and leaves a frame out while the one before is not drawn yet.
    bool Draw(const std::vector<uint8_t>& frame) {
        if (!ProcessEventsUntil([&] { return preview->ServerCaughtUp(); })) {
            return false;
        }
        const long before = preview->FramesDrawnByServer();
        preview->Present(PackedFrame(PixelLayout::Yuy2, kFrameWidth, kFrameHeight, frame.data()));
        return preview->FramesDrawnByServer() == before + 1 &&
               ProcessEventsUntil([&] { return preview->ServerCaughtUp(); });
    }

    QWidget window;
    PreviewWidget* preview = new PreviewWidget(&window);
};

TEST_F(PreviewX11Test, TheServerStretchesThePictureAsThePreviewItselfWould) {
    ASSERT_TRUE(preview->DrawnByServer()) << "Xvfb has RENDER: the server stretches";
    EXPECT_TRUE(preview->SharesPixmapsWithServer()) << "Xvfb shares pixmaps";
    const std::vector<uint8_t> frame = StripedYuy2(235, 16);
    ASSERT_TRUE(Draw(frame));
    const std::vector<uint32_t> onScreen =
        WindowPixels(static_cast<uint32_t>(preview->winId()), 290, 237);
    ASSERT_EQ(onScreen.size(), 290u * 237u);
    // Pure colours in runs of one or two screen pixels per camera column: no smoothing.
    for (int y : {0, 118, 236}) {
        SCOPED_TRACE(y);
        int runs = 0;
        for (int x = 0; x < 290; ++x) {
            const uint32_t pixel = onScreen[static_cast<size_t>(y) * 290 + x];
            ASSERT_TRUE(pixel == 0xfefefe || pixel == 0) << "x " << x << ": " << std::hex << pixel;
            runs += x == 0 || pixel != onScreen[static_cast<size_t>(y) * 290 + x - 1];
        }
        EXPECT_EQ(runs, kFrameWidth);
        EXPECT_EQ(onScreen[static_cast<size_t>(y) * 290], 0xfefefeu);
    }
    // The preview's own painting (used on exposure and without RENDER) gives the same pixels.
    const QImage painted = preview->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(painted.size(), QSize(290, 237));
    long different = 0;
    for (int y = 0; y < 237; ++y) {
        for (int x = 0; x < 290; ++x) {
            different +=
                (painted.pixel(x, y) & 0xffffff) != onScreen[static_cast<size_t>(y) * 290 + x];
        }
    }
    EXPECT_EQ(different, 0);
}

TEST_F(PreviewX11Test, NothingIsConvertedOrDrawnWhileTheWindowIsHidden) {
    ASSERT_TRUE(preview->DrawnByServer());
    const std::vector<uint8_t> white = StripedYuy2(235, 235);
    const std::vector<uint8_t> black = StripedYuy2(16, 16);
    ASSERT_TRUE(Draw(white));

    window.hide();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !preview->Showing(); }));
    const long converted = preview->FramesConverted();
    const long drawn = preview->FramesDrawnByServer();
    for (int frame = 0; frame < 10; ++frame) {
        preview->Present(PackedFrame(PixelLayout::Yuy2, kFrameWidth, kFrameHeight, black.data()));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(preview->FramesConverted(), converted);
    EXPECT_EQ(preview->FramesDrawnByServer(), drawn);

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(ProcessEventsUntil([&] { return preview->Showing(); }));
    ASSERT_TRUE(Draw(black));
    const std::vector<uint32_t> onScreen =
        WindowPixels(static_cast<uint32_t>(preview->winId()), 290, 237);
    ASSERT_FALSE(onScreen.empty());
    EXPECT_EQ(onScreen[0], 0u);
    EXPECT_EQ(onScreen.back(), 0u);
}

// A server that does not answer (here: another client holds it grabbed) never holds the
// capture thread: frames are left out, each Present returns at once, and once the server
// answers again the next frame is drawn.
TEST_F(PreviewX11Test, AStalledServerMakesFramesLeftOutNotWaitedFor) {
    ASSERT_TRUE(preview->DrawnByServer());
    const std::vector<uint8_t> white = StripedYuy2(235, 235);
    const std::vector<uint8_t> black = StripedYuy2(16, 16);
    ASSERT_TRUE(Draw(white));

    xcb_connection_t* holder = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(holder), 0);
    xcb_grab_server(holder);
    std::free(xcb_get_input_focus_reply(holder, xcb_get_input_focus(holder), nullptr));
    const long drawn = preview->FramesDrawnByServer();
    // More than the connection's buffers could take if every frame were sent.
    for (int frame = 0; frame < 200; ++frame) {
        preview->Present(PackedFrame(PixelLayout::Yuy2, kFrameWidth, kFrameHeight, black.data()));
    }
    const long drawnWhileStalled = preview->FramesDrawnByServer() - drawn;
    EXPECT_FALSE(preview->ServerCaughtUp());
    xcb_ungrab_server(holder);
    std::free(xcb_get_input_focus_reply(holder, xcb_get_input_focus(holder), nullptr));
    xcb_disconnect(holder);
    EXPECT_EQ(drawnWhileStalled, 1) << "only the first frame goes out";

    ASSERT_TRUE(Draw(black));
    const std::vector<uint32_t> onScreen =
        WindowPixels(static_cast<uint32_t>(preview->winId()), 290, 237);
    ASSERT_FALSE(onScreen.empty());
    EXPECT_EQ(onScreen[0], 0u);
}

// Both ways of handing the picture over (a pixmap shared with the server, or the picture in
// the request) put every camera pixel where the preview's own stretching would, for a picture
// of 176 x 144 (stretched up) and one of the capture size 640 x 480 (stretched down).
TEST(X11PreviewSurfaceTest, BothWaysToTheServerStretchTheSame) {
    QWidget native;
    native.setAttribute(Qt::WA_NativeWindow);
    native.resize(290, 237);
    native.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&native));
    const auto window = static_cast<uint32_t>(native.winId());
    // Every camera pixel its own colour, another one each round.
    auto colour = [](int x, int y, int round) {
        return uint32_t(x) << 14 | uint32_t(y) << 4 | uint32_t(round);
    };
    for (const QSize picture : {QSize(kFrameWidth, kFrameHeight), QSize(640, 480)}) {
        const int32_t across = PreviewScaleFixed(picture.width(), 290);
        const int32_t down = PreviewScaleFixed(picture.height(), 237);
        for (bool share : {true, false}) {
            SCOPED_TRACE(std::string(share ? "shared pixmap, " : "picture in the request, ") +
                         std::to_string(picture.width()));
            X11PreviewSurface surface(share);
            ASSERT_TRUE(
                surface.Attach(Connection(), window, 290, 237, picture.width(), picture.height()));
            EXPECT_EQ(surface.SharesPixmaps(), share);
            for (int round = 0; round < 3; ++round) {
                uint32_t* pixels = surface.NextPicture();
                ASSERT_NE(pixels, nullptr);
                for (int y = 0; y < picture.height(); ++y) {
                    for (int x = 0; x < picture.width(); ++x) {
                        pixels[y * picture.width() + x] = 0xff000000u | colour(x, y, round);
                    }
                }
                surface.Show();
                const std::vector<uint32_t> onScreen = WindowPixels(window, 290, 237);
                ASSERT_EQ(onScreen.size(), 290u * 237u);
                long wrong = 0;
                for (int y = 0; y < 237; ++y) {
                    for (int x = 0; x < 290; ++x) {
                        const uint32_t expected =
                            colour(NearestSourcePixel(x, across, picture.width()),
                                   NearestSourcePixel(y, down, picture.height()), round);
                        wrong += onScreen[static_cast<size_t>(y) * 290 + x] != expected;
                    }
                }
                EXPECT_EQ(wrong, 0) << "round " << round;
            }
            surface.Detach();
            surface.Detach();
            EXPECT_FALSE(surface.Attached());
            EXPECT_EQ(surface.NextPicture(), nullptr);
        }
    }
}

}  // namespace
