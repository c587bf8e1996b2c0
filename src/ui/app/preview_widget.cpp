#include "ui/app/preview_widget.h"

#include <QMetaObject>
#include <QPainter>
#include <cstring>

#include "media/yuy2_converter.h"

PreviewWidget::PreviewWidget(QWidget* parent)
    : QWidget(parent),
      frame_(new uint8_t[kFrameBgrBytes]),
      converted_(new uint8_t[kFrameBgrBytes]),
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

void PreviewWidget::Present(const uint8_t* frame, size_t length) {
    if (released_.load() || frame == nullptr ||
        (length != kFrameBgrBytes && length != kFrameYuy2Bytes)) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::memcpy(frame_.get(), frame, length);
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
    bool bottomUp = bottomUp_;
    if (frameLength_ == kFrameYuy2Bytes) {
        // The pictures of an alarm are converted the same way; YUY2 rows lie top-down.
        Yuy2ToBgr(converted_.get(), frame, kFrameWidth, kFrameHeight);
        frame = converted_.get();
        bottomUp = false;
    }
    for (int row = 0; row < kFrameHeight; ++row) {
        // Bottom-up rows: the last row in memory is the top of the picture.
        const int sourceRow = bottomUp ? kFrameHeight - 1 - row : row;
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
