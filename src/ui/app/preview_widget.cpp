#include "ui/app/preview_widget.h"

#include <QMetaObject>
#include <QPainter>
#include <algorithm>
#include <cstring>

namespace {

uint8_t Clamp(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

QRgb YuvToRgb(int y, int u, int v) {
    const int c = y - 16;
    const int d = u - 128;
    const int e = v - 128;
    return qRgb(Clamp((298 * c + 409 * e + 128) >> 8),
                Clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
                Clamp((298 * c + 516 * d + 128) >> 8));
}

}  // namespace

PreviewWidget::PreviewWidget(QWidget* parent)
    : QWidget(parent),
      frame_(new uint8_t[kFrameBgrBytes]),
      image_(kFrameWidth, kFrameHeight, QImage::Format_RGB32) {
    image_.fill(Qt::black);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void PreviewWidget::SetFormat(const FrameHeader& header) {
    std::lock_guard<std::mutex> guard(lock_);
    bottomUp_ = header.BottomUp();
}

void PreviewWidget::Present(const uint8_t* data, size_t length) {
    if (released_.load() || data == nullptr ||
        (length != kFrameBgrBytes && length != kFrameYuy2Bytes)) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::memcpy(frame_.get(), data, length);
        frameLength_ = length;
        frameDirty_ = true;
    }
    // One queued repaint at a time: a slow UI thread is not flooded with requests.
    if (!repaintQueued_.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                repaintQueued_.store(false);
                update();
            },
            Qt::QueuedConnection);
    }
}

void PreviewWidget::Release() {
    released_.store(true);
}

void PreviewWidget::ConvertLocked() {
    if (!frameDirty_) {
        return;
    }
    frameDirty_ = false;
    hasImage_ = true;
    const uint8_t* frame = frame_.get();
    if (frameLength_ == kFrameYuy2Bytes) {
        for (int row = 0; row < kFrameHeight; ++row) {
            const uint8_t* in = frame + row * kFrameWidth * 2;
            auto* out = reinterpret_cast<QRgb*>(image_.scanLine(row));
            for (int x = 0; x < kFrameWidth; x += 2, in += 4) {
                out[x] = YuvToRgb(in[0], in[1], in[3]);
                out[x + 1] = YuvToRgb(in[2], in[1], in[3]);
            }
        }
        return;
    }
    for (int row = 0; row < kFrameHeight; ++row) {
        // Bottom-up rows: the last row in memory is the top of the picture.
        const int sourceRow = bottomUp_ ? kFrameHeight - 1 - row : row;
        const uint8_t* in = frame + sourceRow * kFrameWidth * 3;
        auto* out = reinterpret_cast<QRgb*>(image_.scanLine(row));
        for (int x = 0; x < kFrameWidth; ++x, in += 3) {
            out[x] = qRgb(in[2], in[1], in[0]);
        }
    }
}

QImage PreviewWidget::CurrentImage() {
    std::lock_guard<std::mutex> guard(lock_);
    ConvertLocked();
    return image_;
}

void PreviewWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    {
        std::lock_guard<std::mutex> guard(lock_);
        ConvertLocked();
    }
    if (!hasImage_) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), image_);
}
