// Icon 128 as the window gets it: every size there, and each one the house with the camera.
#include "ui/templates/app_icon.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

namespace {

// A point of the drawing, in the 64-unit square it is drawn in.
QColor At(const QImage& image, double x, double y) {
    const double scale = image.width() / 64.0;
    return image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
}

TEST(AppIcon, EverySizeIsTheDrawing) {
    const QIcon icon = MainIcon();
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        // Exactly this size is in the icon, not one scaled from another.
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
        const QImage image = icon.pixmap(size, size).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(At(image, 1, 62).alpha(), 0) << "the corner is transparent";
        const QColor roof = At(image, 32, 16);
        EXPECT_EQ(roof.alpha(), 255);
        EXPECT_GT(roof.blue(), roof.red() + 80) << "the roof is blue";
        if (size < 32) {
            continue;  // the small details are only a few pixels there
        }
        const QColor body = At(image, 20, 48);
        EXPECT_GT(body.red(), 200) << "the camera is light";
        const QColor lens = At(image, 32, 41);
        EXPECT_GT(lens.blue(), lens.red() + 80) << "the lens is blue";
        const QColor lamp = At(image, 44.5, 34.5);
        EXPECT_GT(lamp.red(), lamp.blue() + 80) << "the lamp is red";
    }
}

}  // namespace
