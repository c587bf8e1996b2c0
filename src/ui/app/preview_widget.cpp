#include "ui/app/preview_widget.h"

#include <QEvent>
#include <QMetaObject>
#include <QPainter>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/yuy2_converter.h"
#include "ui/app/preview_scaling.h"

#if defined(OSTAVEL_X11_PREVIEW)
#include <QGuiApplication>

#include "ui/app/x11_preview.h"
#endif

namespace {

#if defined(OSTAVEL_X11_PREVIEW)
xcb_connection_t* X11Connection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}
#endif

}  // namespace

PreviewWidget::Semaphore::Semaphore() {
    sem_init(&semaphore_, 0, 0);
}

PreviewWidget::Semaphore::~Semaphore() {
    sem_destroy(&semaphore_);
}

void PreviewWidget::Semaphore::Post() {
    sem_post(&semaphore_);
}

void PreviewWidget::Semaphore::Wait() {
    while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
    }
}

PreviewWidget::PreviewWidget(QWidget* parent)
    : QWidget(parent),
      frame_(std::make_unique_for_overwrite<uint8_t[]>(kFrameBgrBytes)),
      cameraRow_(std::make_unique_for_overwrite<uint32_t[]>(kFrameWidth)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
#if defined(OSTAVEL_X11_PREVIEW)
    if (X11Connection() != nullptr) {
        // A window of its own that the server can draw into; the rest of the dialog keeps
        // being painted by Qt as one window.
        surface_ = std::make_unique<X11PreviewSurface>();
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_DontCreateNativeAncestors);
    }
#endif
}

PreviewWidget::~PreviewWidget() {
    serverPainter_.request_stop();
    if (serverPainter_.joinable()) {
        serverPainter_.join();
    }
    DetachFromServer();
}

void PreviewWidget::SetFormat(const FrameHeader& header) {
    std::lock_guard<std::mutex> guard(lock_);
    bottomUp_ = header.BottomUp();
}

void PreviewWidget::Present(const uint8_t* frame, size_t length) {
    if (!showing_.load() || released_.load() || frame == nullptr ||
        (length != kFrameBgrBytes && length != kFrameYuy2Bytes)) {
        return;
    }
    const bool toServer = serverDrawing_.load();
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::memcpy(frame_.get(), frame, length);
        frameLength_ = length;
        frameNew_ = true;
        serverFrameNew_ = toServer;
    }
    if (toServer) {
        serverSignal_.Post();
        return;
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

void PreviewWidget::ConvertRowLocked(int row, uint32_t* out) const {
    if (frameLength_ == kFrameYuy2Bytes) {
        // The pictures of an alarm are converted the same way; YUY2 rows lie top-down.
        Yuy2ToXrgb32(out, frame_.get() + row * kFrameWidth * 2, kFrameWidth, 1);
        return;
    }
    // Bottom-up rows: the last row in memory is the top of the picture.
    const int sourceRow = bottomUp_ ? kFrameHeight - 1 - row : row;
    const uint8_t* in = frame_.get() + sourceRow * kFrameWidth * 3;
    for (int x = 0; x < kFrameWidth; ++x, in += 3) {
        out[x] = qRgb(in[2], in[1], in[0]);
    }
}

QImage PreviewWidget::CurrentImage() {
    QImage image(kFrameWidth, kFrameHeight, QImage::Format_RGB32);
    std::lock_guard<std::mutex> guard(lock_);
    if (frameLength_ == 0) {
        image.fill(Qt::black);
        return image;
    }
    for (int row = 0; row < kFrameHeight; ++row) {
        ConvertRowLocked(row, reinterpret_cast<uint32_t*>(image.scanLine(row)));
    }
    return image;
}

void PreviewWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!serverDrawing_.load()) {
        PreparePicture();
    }
#if defined(OSTAVEL_X11_PREVIEW)
    if (serverDrawing_.load()) {
        const QSize pixels = DevicePixels();
        std::lock_guard<std::mutex> guard(surfaceLock_);
        surface_->Resize(pixels.width(), pixels.height());
    }
#endif
}

bool PreviewWidget::event(QEvent* event) {
    if (event->type() == QEvent::WinIdChange) {
        // The server's pictures belong to the old native window.
        DetachFromServer();
        UpdateShowing();
    }
    return QWidget::event(event);
}

QSize PreviewWidget::DevicePixels() const {
    return (QSizeF(size()) * devicePixelRatioF()).toSize();
}

void PreviewWidget::PreparePicture() {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = DevicePixels();
    if (pixels.isEmpty()) {
        picture_ = QImage();
        return;
    }
    if (picture_.size() == pixels) {
        return;
    }
    picture_ = QImage(pixels, QImage::Format_RGB32);
    picture_.setDevicePixelRatio(ratio);
    picture_.fill(Qt::black);
    const int32_t across = PreviewScaleFixed(kFrameWidth, pixels.width());
    sourceColumn_.resize(static_cast<size_t>(pixels.width()));
    for (int x = 0; x < pixels.width(); ++x) {
        sourceColumn_[static_cast<size_t>(x)] = NearestSourcePixel(x, across, kFrameWidth);
    }
    const int32_t down = PreviewScaleFixed(kFrameHeight, pixels.height());
    sourceRow_.resize(static_cast<size_t>(pixels.height()));
    for (int y = 0; y < pixels.height(); ++y) {
        sourceRow_[static_cast<size_t>(y)] = NearestSourcePixel(y, down, kFrameHeight);
    }
    // A new size needs the last frame stretched anew.
    std::lock_guard<std::mutex> guard(lock_);
    frameNew_ = frameLength_ > 0;
}

void PreviewWidget::StretchLocked() {
    const int width = picture_.width();
    int convertedRow = -1;
    const uint32_t* previousLine = nullptr;
    for (int y = 0; y < picture_.height(); ++y) {
        auto* line = reinterpret_cast<uint32_t*>(picture_.scanLine(y));
        const int row = sourceRow_[static_cast<size_t>(y)];
        if (row == convertedRow) {
            // A camera row shown twice: the same screen row again.
            std::memcpy(line, previousLine, static_cast<size_t>(width) * 4);
        } else {
            ConvertRowLocked(row, cameraRow_.get());
            const uint32_t* camera = cameraRow_.get();
            for (int x = 0; x < width; ++x) {
                line[x] = camera[sourceColumn_[static_cast<size_t>(x)]];
            }
            convertedRow = row;
        }
        previousLine = line;
    }
}

void PreviewWidget::paintEvent(QPaintEvent*) {
    PreparePicture();  // the size in device pixels may have changed with the screen
    QPainter painter(this);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (frameNew_ && !picture_.isNull()) {
            frameNew_ = false;
            StretchLocked();
            hasPicture_ = true;
            framesConverted_.fetch_add(1);
        }
    }
    if (!hasPicture_) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    // The picture has the control's size: a plain copy, no scaling by the painter.
    painter.drawImage(QPoint(0, 0), picture_);
    if (serverDrawing_.load()) {
        // The server draws the frames; Qt paints only when the window is uncovered, so the
        // picture of the control's size is not kept for the next time.
        picture_ = QImage();
    }
}

void PreviewWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QWindow* handle = window()->windowHandle();
    if (handle != watchedWindow_) {
        if (watchedWindow_ != nullptr) {
            watchedWindow_->removeEventFilter(this);
        }
        watchedWindow_ = handle;
        if (handle != nullptr) {
            handle->installEventFilter(this);
            connect(handle, &QObject::destroyed, this, [this, handle] {
                if (watchedWindow_ == handle) {
                    watchedWindow_ = nullptr;
                    UpdateShowing();
                }
            });
        }
    }
    UpdateShowing();
}

void PreviewWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    UpdateShowing();
}

bool PreviewWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_) {
        switch (event->type()) {
            case QEvent::Expose:
            case QEvent::WindowStateChange:
            case QEvent::Show:
            case QEvent::Hide:
                // The window's own handling runs after this filter; look once it is done.
                QMetaObject::invokeMethod(this, &PreviewWidget::UpdateShowing,
                                          Qt::QueuedConnection);
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PreviewWidget::UpdateShowing() {
    const bool showingNow = isVisible() && watchedWindow_ != nullptr &&
                            watchedWindow_->isExposed() && !window()->isMinimized();
    if (showingNow) {
        AttachToServer();
    }
    const bool before = showing_.exchange(showingNow);
    if (showingNow && !before) {
        // Whatever came last before the window went away is shown until the next frame.
        update();
    }
}

void PreviewWidget::AttachToServer() {
#if defined(OSTAVEL_X11_PREVIEW)
    if (!surface_ || serverDrawing_.load()) {
        return;
    }
    const QSize pixels = DevicePixels();
    bool attached = false;
    {
        std::lock_guard<std::mutex> guard(surfaceLock_);
        attached = surface_->Attach(X11Connection(), static_cast<uint32_t>(winId()), pixels.width(),
                                    pixels.height());
    }
    if (!attached) {
        // Without what the server needs, Qt paints every frame.
        surface_.reset();
        return;
    }
    if (!serverPainter_.joinable()) {
        serverPainter_ = std::jthread([this](std::stop_token stop) { RunServerPainter(stop); });
    }
    serverDrawing_.store(true);
    // A paint before this (the first one, at the window's first exposure) made a picture of
    // the control's size; the server draws from now on.
    picture_ = QImage();
#endif
}

bool PreviewWidget::sharesPixmapsWithServer() {
#if defined(OSTAVEL_X11_PREVIEW)
    std::lock_guard<std::mutex> guard(surfaceLock_);
    return surface_ && surface_->sharesPixmaps();
#else
    return false;
#endif
}

void PreviewWidget::DetachFromServer() {
#if defined(OSTAVEL_X11_PREVIEW)
    serverDrawing_.store(false);
    std::lock_guard<std::mutex> guard(surfaceLock_);
    if (surface_) {
        surface_->Detach();
    }
#endif
}

void PreviewWidget::RunServerPainter(std::stop_token stop) {
#if defined(OSTAVEL_X11_PREVIEW)
    std::stop_callback onStop(stop, [this] {
        serverPainterStop_.store(true);
        serverSignal_.Post();
    });
    for (;;) {
        serverSignal_.Wait();
        if (serverPainterStop_.load()) {
            return;
        }
        // Lock order: the surface, then the frame.
        std::lock_guard<std::mutex> surfaceGuard(surfaceLock_);
        // The window may have gone out of sight, or its native window away, meanwhile.
        uint32_t* picture = showing_.load() && serverDrawing_.load() && surface_
                                ? surface_->NextPicture()
                                : nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!serverFrameNew_ || picture == nullptr) {
                continue;
            }
            serverFrameNew_ = false;
            for (int row = 0; row < kFrameHeight; ++row) {
                ConvertRowLocked(row, picture + row * kFrameWidth);
            }
        }
        framesConverted_.fetch_add(1);
        surface_->Show();
        framesDrawnByServer_.fetch_add(1);
    }
#else
    (void)stop;
#endif
}
