/*
 * Paints an etched frame and its title from values captured beforehand, not from the live widget.
 * The constructor fixes the colours and the title font, and TakeTitleAndFrame copies the text,
 * alignment and size. Each paint then asks ComputeTitleGeometry for the gap in the top line and
 * draws the frame around it. A title, alignment or size changed after the capture does not show
 * until TakeTitleAndFrame runs again.
 */
#include "ui/controls/group_box.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace {
constexpr char kTitleFontFamily[] = "Noto Sans CJK SC";
constexpr int kTitlePointSize = 8;
constexpr int kTextFlags = Qt::TextShowMnemonic | Qt::TextSingleLine;

// The spaces are measured with the title, so they keep the frame's line clear of the letters; an
// empty title still leaves a gap two spaces wide.
QString PaddedTitle(const QString& title) {
    return QStringLiteral(" %1 ").arg(title);
}
}  // namespace

GroupBox::GroupBox(QWidget* parent) : QGroupBox(parent) {
    // The colours are read once: later palette changes do not reach this box.
    const QPalette palette = QApplication::palette();
    frameColor_ = palette.color(QPalette::Active, QPalette::Dark);
    highlightColor_ = palette.color(QPalette::Active, QPalette::Light);
    // Disabling the box leaves the frame's colours as they are; only the title is drawn
    // differently.
    disabledFrameColor_ = frameColor_;
    disabledHighlightColor_ = highlightColor_;
    titleFont_ = QFont(QString::fromLatin1(kTitleFontFamily), kTitlePointSize, QFont::Normal);
    titleFont_.setStyleStrategy(QFont::PreferDefault);
}

void GroupBox::TakeTitleAndFrame() {
    title_ = title();
    // The mask drops the vertical flags. Whatever is neither centred nor right-aligned, including
    // no horizontal flag, counts as left.
    const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
    if (horizontal & Qt::AlignHCenter) {
        alignment_ = TitleAlignment::Center;
    } else if (horizontal & Qt::AlignRight) {
        alignment_ = TitleAlignment::Right;
    } else {
        alignment_ = TitleAlignment::Left;
    }
    frameRect_ = QRect(0, 0, width(), height());
}

void GroupBox::SetTitleColor(const QColor& color, bool redraw) {
    titleColor_ = color;
    if (redraw) {
        update();
    }
}

GroupBox::TitleGeometry GroupBox::ComputeTitleGeometry() const {
    const QString text = PaddedTitle(title_);
    // The line's height comes from the widget's own font, the one a painter starts with;
    // the gap from the title font.
    const int defaultHeight = QFontMetrics(font()).height();
    const QFontMetrics titleMetrics(titleFont_);
    TitleGeometry geometry;
    geometry.titleWidth = titleMetrics.horizontalAdvance(text);
    geometry.titleHeight = titleMetrics.height();
    const int left = frameRect_.left();
    // One past the last column, unlike QRect::right(): a frame 200 wide at 0 gives 200.
    const int right = frameRect_.left() + frameRect_.width();
    // The line runs near the middle of the text: a font height of 16 at top 0 gives 8 - 1 = 7.
    geometry.lineY = frameRect_.top() + defaultHeight / 2 - 1;
    // For a frame 200 wide, a title of 60 and the indent of 8, the gap is 132 to 192 on the right,
    // 70 to 130 centred and 8 to 68 on the left.
    switch (alignment_) {
        case TitleAlignment::Right:
            geometry.x2 = right - titleIndent_;
            geometry.x1 = geometry.x2 - geometry.titleWidth;
            break;
        case TitleAlignment::Center:
            geometry.x1 = left + (right - left - geometry.titleWidth) / 2;
            geometry.x2 = geometry.x1 + geometry.titleWidth;
            break;
        case TitleAlignment::Left:
            geometry.x1 = left + titleIndent_;
            geometry.x2 = geometry.x1 + geometry.titleWidth;
            break;
    }
    return geometry;
}

void GroupBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const TitleGeometry geometry = ComputeTitleGeometry();
    const int w = lineWidth_;
    const int left = frameRect_.left();
    const int right = frameRect_.left() + frameRect_.width();
    const int bottom = frameRect_.top() + frameRect_.height();
    const int y = geometry.lineY;
    const int x1 = geometry.x1;
    const int x2 = geometry.x2;

    const bool enabled = isEnabled();
    const QColor outer = enabled ? frameColor_ : disabledFrameColor_;
    const QColor inner = enabled ? highlightColor_ : disabledHighlightColor_;

    // Square caps of width 1: both end points of each segment are painted, so x1 and x2
    // themselves belong to the line and the gap lies strictly between them.
    auto drawPolyline = [&painter](std::initializer_list<QPoint> points) {
        // The first point only sets the start, so six points give five segments. The pointer stays
        // valid because the list outlives the loop.
        const QPoint* previous = nullptr;
        for (const QPoint& point : points) {
            if (previous != nullptr) {
                painter.drawLine(*previous, point);
            }
            previous = &point;
        }
    };
    QPen outerPen(outer, w, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    painter.setPen(outerPen);
    // Runs from the gap's left end around the frame to its right end, leaving the top open between
    // x1 and x2. At 200 by 100 with width 1, the sides lie at x 0 and 199 and the bottom at y 99.
    drawPolyline(
        {{x1, y}, {left, y}, {left, bottom - w}, {right - w, bottom - w}, {right - w, y}, {x2, y}});
    QPen innerPen(inner, w, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    painter.setPen(innerPen);
    // Lies one line width inside the dark line and stops at y 98 in that example, just above the
    // dark bottom line.
    drawPolyline({{x1, y + w}, {left + w, y + w}, {left + w, bottom - 2 * w}});
    drawPolyline({{left + w, bottom}, {right, bottom}, {right, y + w}});
    drawPolyline({{right - 2 * w, y + w}, {x2, y + w}});

    const QString text = PaddedTitle(title_);
    painter.setFont(titleFont_);
    if (enabled) {
        painter.setPen(titleColor_);
        // A rectangle of no height, centred vertically, puts the text's middle on the frame line;
        // TextDontClip lets the text extend beyond it.
        painter.drawText(QRect(x1, y, x2 - x1, 0),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip | kTextFlags, text);
    } else {
        // Grey and embossed: the highlight one pixel down and right, the shadow over it.
        const QRect box(x1, y - geometry.titleHeight / 2, geometry.titleWidth,
                        geometry.titleHeight);
        // Read at every paint, so the disabled title follows palette changes although the frame
        // does not. titleColor_ plays no part here.
        const QPalette palette = QApplication::palette();
        painter.setPen(palette.color(QPalette::Active, QPalette::Light));
        painter.drawText(box.translated(1, 1), Qt::AlignLeft | Qt::AlignTop | kTextFlags, text);
        painter.setPen(palette.color(QPalette::Active, QPalette::Dark));
        painter.drawText(box, Qt::AlignLeft | Qt::AlignTop | kTextFlags, text);
    }
}
