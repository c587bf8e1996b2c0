/*
 * Paints a static control as a solid black rectangle, an etched line or lines of text. For text,
 * painting and the line query share one layout pass, ForEachLine, which hands each line and its
 * baseline to a visitor, so LaidOutLines reports the same breaks that paintEvent draws. The
 * setters only store a value and ask for a repaint. No layout is kept between calls, so the breaks
 * follow the font and width of the moment.
 */
#include "ui/templates/dialog_static.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>

namespace {
// Where an ideograph's em box begins above the baseline in the CJK font, as a share of the
// pixel size. The em box, not the font's line box, is centred in each line.
constexpr double kEmAscent = 0.88;
}  // namespace

DialogStatic::DialogStatic(Look look, QWidget* parent) : QWidget(parent), look_(look) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void DialogStatic::SetText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    update();
}

void DialogStatic::SetSingleLine(bool singleLine) {
    singleLine_ = singleLine;
    update();
}

void DialogStatic::SetLinePitch(int pitch) {
    linePitch_ = pitch;
    update();
}

template <typename Visitor>
void DialogStatic::ForEachLine(Visitor visitor) const {
    const QFontMetrics metrics(font());
    const int pitch = linePitch_ > 0 ? linePitch_ : metrics.lineSpacing();
    const int emPixels = QFontInfo(font()).pixelSize();
    // With a set pitch of 13 and an em of 12 pixels the baseline lies lround(0.5 + 10.56) = 11
    // pixels below the line's top. Without a set pitch the font's own ascent goes with its own
    // line spacing.
    const int baseline =
        linePitch_ > 0
            ? static_cast<int>(std::lround((pitch - emPixels) / 2.0 + kEmAscent * emPixels))
            : metrics.ascent();
    QString normalised = text_;
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList paragraphs = normalised.split(QLatin1Char('\n'));
    int top = 0;
    for (const QString& paragraph : paragraphs) {
        // An empty paragraph still takes one pitch, so blank lines keep their height. In
        // single-line mode only the first paragraph is visited, unwrapped even where it is wider
        // than the widget.
        if (paragraph.isEmpty() || singleLine_) {
            visitor(paragraph, top + baseline);
            top += pitch;
            if (singleLine_) {
                return;
            }
            continue;
        }
        QTextLayout layout(paragraph, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) {
                break;
            }
            // The width has to be set before the line's start and length are read, since setting
            // it is what decides where the line breaks.
            line.setLineWidth(width());
            visitor(paragraph.mid(line.textStart(), line.textLength()), top + baseline);
            top += pitch;
        }
        layout.endLayout();
    }
}

QStringList DialogStatic::LaidOutLines() const {
    QStringList lines;
    ForEachLine([&lines](const QString& line, int) { lines.append(line); });
    return lines;
}

void DialogStatic::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    switch (look_) {
        case Look::BlackRect:
            painter.fillRect(rect(), Qt::black);
            return;
        case Look::EtchedLine:
            // A black frame with a sunken edge, one unit high: shadow above, highlight below.
            painter.setPen(palette().color(QPalette::Dark));
            painter.drawLine(0, 0, width() - 1, 0);
            // At a height of one pixel both lines would fall on row 0, and the highlight would
            // cover the shadow.
            if (height() > 1) {
                painter.setPen(palette().color(QPalette::Light));
                painter.drawLine(0, height() - 1, width() - 1, height() - 1);
            }
            return;
        case Look::Text:
            break;
    }
    painter.setFont(font());
    painter.setPen(isEnabled() ? palette().color(QPalette::Active, QPalette::WindowText)
                               : palette().color(QPalette::Disabled, QPalette::WindowText));
    ForEachLine([&painter](const QString& line, int baselineY) {
        painter.drawText(QPoint(0, baselineY), line);
    });
}
