/*
 * Draws an etched frame, a dark line with a light one beside it, and reads title, font, size and
 * palette afresh at every paint, so nothing has to be captured first.
 */
#include "ui/controls/plain_group_box.h"

#include <QPainter>
#include <QPolygon>

void PlainGroupBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFontMetrics metrics(font());
    // An empty title gets no padding: x2 then equals x1 and the top line closes at x 8.
    const QString text = title().isEmpty() ? QString() : QStringLiteral(" %1 ").arg(title());
    const int y = metrics.height() / 2 - 1;
    const int x1 = 8;
    const int x2 = x1 + metrics.horizontalAdvance(text);
    const int right = width() - 1;
    const int bottom = height() - 1;
    const QColor shadow = palette().color(QPalette::Dark);
    const QColor light = palette().color(QPalette::Light);
    painter.setPen(shadow);
    // In a box 100 by 50, the dark line's right and bottom edges lie at 98 and 48, leaving column
    // 99 and row 49 to the light line.
    painter.drawPolyline(
        QPolygon({QPoint(x1, y), QPoint(0, y), QPoint(0, bottom - 1), QPoint(right - 1, bottom - 1),
                  QPoint(right - 1, y), QPoint(x2, y)}));
    painter.setPen(light);
    painter.drawPolyline(QPolygon({QPoint(x1, y + 1), QPoint(1, y + 1), QPoint(1, bottom - 2)}));
    painter.drawPolyline(QPolygon({QPoint(0, bottom), QPoint(right, bottom), QPoint(right, y)}));
    painter.drawLine(QPoint(right - 2, y + 1), QPoint(x2, y + 1));
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(QRect(x1, y, x2 - x1, 0),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip | Qt::TextSingleLine |
                         Qt::TextShowMnemonic,
                     text);
}
