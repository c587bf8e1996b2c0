/*
 * Renders a GroupBox into an image and checks its title and frame pixel by pixel. Box prepares the
 * widget and has it take over its title and frame; Paint then fills the image that At and
 * CountNear read, so Paint has to come before either of them. Expected positions come from
 * ComputeTitleGeometry and fixed numbers, expected frame colours from the application palette. The
 * tests therefore need a running QApplication.
 */
#include "ui/controls/group_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPalette>
#include <QWidget>
#include <memory>

namespace {

// Fills the image before the box is drawn, so a pixel that still has exactly this colour was left
// unpainted.
const QColor kBackground(0x12, 0x34, 0x56);

// Taken from the Active group even when the box under test is disabled, because the frame is
// expected to keep its colours then.
QRgb Shadow() {
    return QApplication::palette().color(QPalette::Active, QPalette::Dark).rgb();
}
QRgb Highlight() {
    return QApplication::palette().color(QPalette::Active, QPalette::Light).rgb();
}

// A font of the title family whose line height is exactly `height` pixels, if there is one.
QFont FontOfHeight(int height) {
    // Tries 6 to 39 pixels and takes the first match. Without one the default font comes back, so
    // a test that relies on the height has to check it itself.
    for (int pixels = 6; pixels < 40; ++pixels) {
        QFont font(QStringLiteral("Noto Sans CJK SC"));
        font.setPixelSize(pixels);
        if (QFontMetrics(font).height() == height) {
            return font;
        }
    }
    return QFont();
}

// A parent widget with one group box in it. The parent owns the box and deletes it, so `box` is a
// plain pointer that must not be deleted here.
struct Box {
    QWidget parent;
    GroupBox* box = nullptr;
    QImage image;

    Box(const QString& title, int width, int height, Qt::Alignment alignment = Qt::AlignLeft) {
        box = new GroupBox(&parent);
        box->setTitle(title);
        box->setAlignment(static_cast<int>(alignment.toInt()));
        box->setFont(FontOfHeight(16));
        box->setGeometry(0, 0, width, height);
        // Title, alignment and size have to be set before this call, which records them; later
        // changes to the title or size no longer count.
        box->TakeTitleAndFrame();
        box->SetTitleColor(kTitleBlue, false);
    }

    void Paint() {
        image = QImage(box->size(), QImage::Format_RGB32);
        image.fill(kBackground);
        // The empty flags leave out DrawWindowBackground, which is on by default and could cover
        // kBackground with the widget's own background.
        box->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    }

    QRgb At(int x, int y) const { return image.pixel(x, y); }

    // Pixels of the title area whose colour is close to the given one.
    int CountNear(const QColor& color, int x1, int x2, int y1, int y2) const {
        // Both ends of each range are included and cut to the image, so callers may pass rows
        // above the top edge.
        int count = 0;
        for (int y = std::max(0, y1); y <= std::min(image.height() - 1, y2); ++y) {
            for (int x = std::max(0, x1); x <= std::min(image.width() - 1, x2); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Adds up the differences of the three channels, which lets softened glyph edges
                // count too. Against (0, 0, 200), a pixel of (10, 10, 210) differs by 30 and
                // counts, while kBackground, (18, 52, 86), differs by 184 and does not.
                if (std::abs(pixel.red() - color.red()) + std::abs(pixel.green() - color.green()) +
                        std::abs(pixel.blue() - color.blue()) <
                    60) {
                    ++count;
                }
            }
        }
        return count;
    }
};

TEST(GroupBox, SubclassingTakesTitleAlignmentAndRectOnce) {
    Box b(QStringLiteral("视频预览"), 200, 100, Qt::AlignHCenter);
    EXPECT_EQ(b.box->TakenTitle(), QStringLiteral("视频预览"));
    EXPECT_EQ(b.box->TakenAlignment(), GroupBox::TitleAlignment::Center);
    // Neither this title nor the new size may show in the geometry below, which still has to
    // follow the first title and the width of 200.
    b.box->setTitle(QStringLiteral("later"));
    b.box->resize(50, 50);
    const auto geometry = b.box->ComputeTitleGeometry();
    // The title is measured with a space on each side; these keep the glyphs away from the ends of
    // the frame line.
    const int tw = QFontMetrics(b.box->TitleFont()).horizontalAdvance(QStringLiteral(" 视频预览 "));
    EXPECT_EQ(geometry.titleWidth, tw);
    // Integer division: a title 81 pixels wide would start at (200 - 81) / 2 = 59.
    EXPECT_EQ(geometry.x1, (200 - tw) / 2);
}

TEST(GroupBox, TitleFontIsEightPointCjk) {
    Box b(QStringLiteral("x"), 200, 100);
    // Box chose its own font by pixel size, and such a font reports a point size of -1, so an 8
    // here is not that font showing through.
    EXPECT_EQ(b.box->TitleFont().pointSize(), 8);
    EXPECT_EQ(b.box->TitleFont().family(), QStringLiteral("Noto Sans CJK SC"));
}

TEST(GroupBox, LeftAlignedFrameIsBrokenForTheTitle) {
    Box b(QStringLiteral("视频预览"), 200, 100);
    // The rows below are worked out from a line height of 16, so without such a font the test
    // stops here instead of failing at pixel after pixel.
    ASSERT_EQ(QFontMetrics(b.box->font()).height(), 16) << "no font of 16 px line height";
    b.Paint();
    const auto g = b.box->ComputeTitleGeometry();
    const int y = 7;  // 16 / 2 - 1
    ASSERT_EQ(g.lineY, y);
    ASSERT_EQ(g.x1, 8);
    ASSERT_EQ(g.x2, 8 + g.titleWidth);
    // Top line: from x1 to the left side, and from x2 to the right side.
    for (int x = 0; x <= g.x1; ++x) {
        EXPECT_EQ(b.At(x, y), Shadow()) << x;
    }
    // x2 already belongs to the line again; the gap is only the pixels strictly between x1 and x2.
    for (int x = g.x2; x < 200; ++x) {
        EXPECT_EQ(b.At(x, y), Shadow()) << x;
    }
    // Inside the gap there is no frame line; the leading space keeps its start clear.
    const int space = QFontMetrics(b.box->TitleFont()).horizontalAdvance(QLatin1Char(' '));
    // Stops at the end of the leading space, since the glyphs after it may cross this row.
    for (int x = g.x1 + 1; x < g.x1 + space; ++x) {
        EXPECT_NE(b.At(x, y), Shadow()) << x;
    }
    // Inner highlight line one pixel below and inside.
    for (int x = 1; x <= g.x1; ++x) {
        EXPECT_EQ(b.At(x, y + 1), Highlight()) << x;
    }
    // Ends at column 197; column 199 is the outer shadow, and 198 between them is not checked.
    for (int x = g.x2; x <= 198 - 1; ++x) {
        EXPECT_EQ(b.At(x, y + 1), Highlight()) << x;
    }
    // Sides and bottom: outer on x = 0, x = W - 1, y = H - 1; inner on x = 1.
    for (int row = y; row < 100; ++row) {
        EXPECT_EQ(b.At(0, row), Shadow()) << row;
        EXPECT_EQ(b.At(199, row), Shadow()) << row;
    }
    // The inner line starts one row below the outer one and ends at row 98, just above the bottom
    // shadow on row 99.
    for (int row = y + 1; row <= 98; ++row) {
        EXPECT_EQ(b.At(1, row), Highlight()) << row;
    }
    for (int x = 0; x < 200; ++x) {
        EXPECT_EQ(b.At(x, 99), Shadow()) << x;
    }
    // Nothing above the line, nothing filled inside.
    EXPECT_EQ(b.At(100, 2), kBackground.rgb());
    EXPECT_EQ(b.At(100, 50), kBackground.rgb());
    // The title is drawn blue, centred on the line, starting at x1.
    EXPECT_GT(
        b.CountNear(QColor(0, 0, 200), g.x1, g.x2, y - g.titleHeight / 2, y + g.titleHeight / 2),
        20);
    // Searches the full height on both sides of the gap, so a title drawn at the wrong place is
    // found as well.
    EXPECT_EQ(b.CountNear(QColor(0, 0, 200), 0, g.x1, 0, 99), 0);
    EXPECT_EQ(b.CountNear(QColor(0, 0, 200), g.x2 + 1, 199, 0, 99), 0);
}

TEST(GroupBox, AlignmentPlacesTheGap) {
    struct Case {
        Qt::Alignment alignment;
        GroupBox::TitleAlignment expectedAlignment;
    };
    const Case cases[] = {
        {Qt::AlignLeft, GroupBox::TitleAlignment::Left},
        {Qt::AlignRight, GroupBox::TitleAlignment::Right},
        {Qt::AlignHCenter, GroupBox::TitleAlignment::Center},
    };
    for (const Case& c : cases) {
        Box b(QStringLiteral("摄像头信息"), 300, 60, c.alignment);
        b.Paint();
        const auto g = b.box->ComputeTitleGeometry();
        const int tw = g.titleWidth;
        int expectedX1 = 8;
        // With a title 100 pixels wide in the 300 pixel box, x1 is 8 for left, 300 - 8 - 100 = 192
        // for right and (300 - 100) / 2 = 100 for centre.
        if (c.expectedAlignment == GroupBox::TitleAlignment::Right) {
            expectedX1 = 300 - 8 - tw;
        } else if (c.expectedAlignment == GroupBox::TitleAlignment::Center) {
            expectedX1 = (300 - tw) / 2;
        }
        EXPECT_EQ(b.box->TakenAlignment(), c.expectedAlignment);
        EXPECT_EQ(g.x1, expectedX1);
        EXPECT_EQ(g.x2, expectedX1 + tw);
        EXPECT_EQ(b.At(g.x1, g.lineY), Shadow());
        EXPECT_EQ(b.At(g.x2, g.lineY), Shadow());
        // The pixels just inside both ends are clear because the title begins and ends with a
        // space.
        EXPECT_NE(b.At(g.x1 + 1, g.lineY), Shadow());
        EXPECT_NE(b.At(g.x2 - 1, g.lineY), Shadow());
    }
}

TEST(GroupBox, EmptyTitleLeavesGapOfTwoSpaces) {
    Box b(QString(), 200, 100);
    b.Paint();
    const auto g = b.box->ComputeTitleGeometry();
    const int twoSpaces = QFontMetrics(b.box->TitleFont()).horizontalAdvance(QStringLiteral("  "));
    // Makes sure the loop below has pixels to look at; a gap of one pixel would pass without
    // checking anything.
    ASSERT_GT(twoSpaces, 2);
    EXPECT_EQ(g.x2 - g.x1, twoSpaces);
    for (int x = g.x1 + 1; x < g.x2; ++x) {
        // Spaces leave no ink, so the gap can be compared with the exact background instead of
        // merely not being shadow.
        EXPECT_EQ(b.At(x, g.lineY), kBackground.rgb()) << x;
    }
    EXPECT_EQ(b.At(g.x1, g.lineY), Shadow());
    EXPECT_EQ(b.At(g.x2, g.lineY), Shadow());
}

TEST(GroupBox, DisabledKeepsFrameAndDrawsGreyEmbossedTitle) {
    Box enabled(QStringLiteral("状态信息"), 200, 100);
    enabled.Paint();
    Box disabled(QStringLiteral("状态信息"), 200, 100);
    disabled.box->setEnabled(false);
    disabled.Paint();
    const auto g = disabled.box->ComputeTitleGeometry();
    // Same frame outside the title.
    for (int x : {0, 3, g.x1, g.x2, 150, 199}) {
        EXPECT_EQ(disabled.At(x, g.lineY), enabled.At(x, g.lineY)) << x;
    }
    EXPECT_EQ(disabled.At(0, 50), Shadow());
    EXPECT_EQ(disabled.At(1, 50), Highlight());
    const int top = g.lineY - g.titleHeight / 2;
    // One row more than the title height, for the highlight copy that lies one pixel lower. With
    // lineY 7 and a height of 14, top is 0 and bottom is 15.
    const int bottom = top + g.titleHeight + 1;
    EXPECT_EQ(disabled.CountNear(QColor(0, 0, 200), 0, 199, 0, 99), 0);
    // Shadow-coloured glyphs with their highlight copy one pixel down and right.
    int embossed = 0;
    for (int y = std::max(0, top); y < bottom - 1; ++y) {
        for (int x = g.x1; x < g.x2; ++x) {
            // The frame uses the same two colours on these two rows, so they are skipped to keep
            // frame pixels from counting as embossed glyphs.
            if (y == g.lineY || y == g.lineY + 1) {
                continue;
            }
            if (disabled.At(x, y) == Shadow() && disabled.At(x + 1, y + 1) == Highlight()) {
                ++embossed;
            }
        }
    }
    EXPECT_GT(embossed, 5);
}

}  // namespace
