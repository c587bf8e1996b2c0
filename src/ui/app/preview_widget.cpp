#include "ui/app/preview_widget.h"

#include <QEvent>
#include <QMetaObject>
#include <QPainter>
#include <QWindow>
#include <algorithm>
#include <cstring>

#include "media/yuy2_converter.h"
#include "ui/app/preview_scaling.h"

#if defined(OSTAVEL_X11_PREVIEW)
#include <QGuiApplication>

#include "ui/app/x11_connection.h"
#include "ui/app/x11_preview.h"
#endif

namespace {

constexpr size_t kPicturePixels = static_cast<size_t>(kFrameWidth) * kFrameHeight;

#if defined(OSTAVEL_X11_PREVIEW)
xcb_connection_t* ToolkitConnection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}
#endif

}  // namespace

PreviewWidget::PreviewWidget(QWidget* parent)
    : QWidget(parent), cameraPicture_(std::make_unique_for_overwrite<uint32_t[]>(kPicturePixels)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
#if defined(OSTAVEL_X11_PREVIEW)
    if (ToolkitConnection() != nullptr) {
        // A window of its own that the server can draw into; the rest of the dialog keeps
        // being painted by Qt as one window.
        surface_ = std::make_unique<X11PreviewSurface>();
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_DontCreateNativeAncestors);
    }
#endif
}

PreviewWidget::~PreviewWidget() {
    DetachFromServer();
}

void PreviewWidget::SetFormat(const FrameHeader& header) {
    bottomUp_.store(header.BottomUp());
}

void PreviewWidget::Present(const uint8_t* frame, size_t length) {
    if (!showing_.load() || released_.load() || frame == nullptr ||
        (length != kFrameBgrBytes && length != kFrameYuy2Bytes)) {
        return;
    }
    if (serverDrawing_.load()) {
        PresentToServer(frame, length);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        ConvertFrame(frame, length, cameraPicture_.get());
        latestPicture_ = cameraPicture_.get();
        frameNew_ = true;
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

void PreviewWidget::PresentToServer(const uint8_t* frame, size_t length) {
#if defined(OSTAVEL_X11_PREVIEW)
    std::unique_lock<std::mutex> surfaceGuard(surfaceLock_, std::try_to_lock);
    if (!surfaceGuard.owns_lock() || !serverDrawing_.load() || !surface_ || !connection_) {
        return;
    }
    if (!surface_->ReadyForNext()) {
        if (connection_->Broken()) {
            // Qt paints the frames from now on; a new connection is tried at the next showing.
            serverDrawing_.store(false);
        }
        return;  // the server has not drawn the frame before yet: this one is left out
    }
    connection_->DropQueuedEvents();
    uint32_t* picture = surface_->NextPicture();
    ConvertFrame(frame, length, picture);
    surface_->Show();
    {
        std::lock_guard<std::mutex> guard(lock_);
        latestPicture_ = picture;
        frameNew_ = true;  // for Qt's next paint, when the window is uncovered
    }
    framesConverted_.fetch_add(1);
    framesDrawnByServer_.fetch_add(1);
#else
    (void)frame;
    (void)length;
#endif
}

void PreviewWidget::Release() {
    released_.store(true);
}

void PreviewWidget::ConvertFrame(const uint8_t* frame, size_t length, uint32_t* picture) const {
    if (length == kFrameYuy2Bytes) {
        // The pictures of an alarm are converted the same way; YUY2 rows lie top-down.
        Yuy2ToXrgb32(picture, frame, kFrameWidth, kFrameHeight);
        return;
    }
    const bool bottomUp = bottomUp_.load();
    for (int row = 0; row < kFrameHeight; ++row) {
        // Bottom-up rows: the last row in memory is the top of the picture.
        const int sourceRow = bottomUp ? kFrameHeight - 1 - row : row;
        const uint8_t* in = frame + static_cast<ptrdiff_t>(sourceRow) * kFrameWidth * 3;
        uint32_t* out = picture + static_cast<ptrdiff_t>(row) * kFrameWidth;
        for (int x = 0; x < kFrameWidth; ++x, in += 3) {
            out[x] = qRgb(in[2], in[1], in[0]);
        }
    }
}

QImage PreviewWidget::CurrentImage() {
    QImage image(kFrameWidth, kFrameHeight, QImage::Format_RGB32);
    std::lock_guard<std::mutex> surfaceGuard(surfaceLock_);
    std::lock_guard<std::mutex> guard(lock_);
    if (latestPicture_ == nullptr) {
        image.fill(Qt::black);
        return image;
    }
    for (int row = 0; row < kFrameHeight; ++row) {
        std::memcpy(image.scanLine(row), latestPicture_ + static_cast<ptrdiff_t>(row) * kFrameWidth,
                    static_cast<size_t>(kFrameWidth) * 4);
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
    frameNew_ = latestPicture_ != nullptr;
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
            const uint32_t* camera = latestPicture_ + static_cast<ptrdiff_t>(row) * kFrameWidth;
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
        std::lock_guard<std::mutex> surfaceGuard(surfaceLock_);
        std::lock_guard<std::mutex> guard(lock_);
        if (frameNew_ && !picture_.isNull() && latestPicture_ != nullptr) {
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
    const auto window = static_cast<uint32_t>(winId());
    std::lock_guard<std::mutex> guard(surfaceLock_);
    if (!connection_ || connection_->Broken()) {
        surface_->Detach();  // what was made on a broken connection
        connection_ = X11Connection::OpenBeside(ToolkitConnection());
    }
    if (!connection_ ||
        !surface_->Attach(connection_->Get(), window, pixels.width(), pixels.height())) {
        // Without what the server needs, Qt paints every frame.
        surface_.reset();
        connection_.reset();
        return;
    }
    serverDrawing_.store(true);
    // A paint before this (the first one, at the window's first exposure) made a picture of
    // the control's size; the server draws from now on.
    picture_ = QImage();
#endif
}

bool PreviewWidget::SharesPixmapsWithServer() {
#if defined(OSTAVEL_X11_PREVIEW)
    std::lock_guard<std::mutex> guard(surfaceLock_);
    return surface_ && surface_->SharesPixmaps();
#else
    return false;
#endif
}

bool PreviewWidget::ServerCaughtUp() {
#if defined(OSTAVEL_X11_PREVIEW)
    std::lock_guard<std::mutex> guard(surfaceLock_);
    return surface_ && surface_->ReadyForNext();
#else
    return false;
#endif
}

void PreviewWidget::DetachFromServer() {
#if defined(OSTAVEL_X11_PREVIEW)
    serverDrawing_.store(false);
    std::lock_guard<std::mutex> surfaceGuard(surfaceLock_);
    {
        // The server's pictures go with the surface; the latest stays for repaints.
        std::lock_guard<std::mutex> guard(lock_);
        if (latestPicture_ != nullptr && latestPicture_ != cameraPicture_.get()) {
            std::memcpy(cameraPicture_.get(), latestPicture_, kPicturePixels * 4);
            latestPicture_ = cameraPicture_.get();
        }
    }
    if (surface_) {
        surface_->Detach();
    }
#endif
}
