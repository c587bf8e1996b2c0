#include "ui/app/preview_widget.h"

#include <QEvent>
#include <QMetaObject>
#include <QPainter>
#include <QWindow>
#include <algorithm>
#include <cstring>

#include "media/yuy2_converter.h"
#include "platform/frame_format.h"
#include "ui/app/preview_scaling.h"

#if defined(OSTAVEL_X11_PREVIEW)
#include <QGuiApplication>

#include "ui/app/x11_connection.h"
#include "ui/app/x11_preview.h"
#endif

namespace {

// Pixels after a picture that the scaler may write on (FrameScaler::kOverreach).
constexpr size_t kPictureSlack = FrameScaler::kOverreach / 4;

#if defined(OSTAVEL_X11_PREVIEW)
xcb_connection_t* ToolkitConnection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}
#endif

}  // namespace

PreviewWidget::PreviewWidget(QWidget* parent)
    : QWidget(parent),
      cameraPicture_(std::make_unique_for_overwrite<uint32_t[]>(
          static_cast<size_t>(kFrameWidth) * kFrameHeight + kPictureSlack)) {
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

void PreviewWidget::SetPictureSize(int width, int height) {
    if (width <= 0 || height <= 0 || (width == pictureWidth_ && height == pictureHeight_)) {
        return;
    }
    // The server's pictures have the old size: they are made anew at the next showing.
    DetachFromServer();
    {
        std::lock_guard<std::mutex> surfaceGuard(surfaceLock_);
        std::lock_guard<std::mutex> guard(lock_);
        pictureWidth_ = width;
        pictureHeight_ = height;
        cameraPicture_ = std::make_unique_for_overwrite<uint32_t[]>(
            static_cast<size_t>(width) * static_cast<size_t>(height) + kPictureSlack);
        latestPicture_ = nullptr;
        frameNew_ = false;
    }
    picture_ = QImage();  // its columns and rows map the old size
    hasPicture_ = false;
    UpdateShowing();
}

void PreviewWidget::Present(const FullFrame& frame) {
    if (!showing_.load() || released_.load() || frame.planes[0] == nullptr ||
        frame.width != pictureWidth_ || frame.height != pictureHeight_) {
        return;
    }
    if (serverDrawing_.load()) {
        PresentToServer(frame);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        ConvertFrame(frame, cameraPicture_.get());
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

void PreviewWidget::PresentToServer(const FullFrame& frame) {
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
    ConvertFrame(frame, picture);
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
#endif
}

void PreviewWidget::Release() {
    released_.store(true);
}

void PreviewWidget::ConvertFrame(const FullFrame& frame, uint32_t* picture) {
    const int width = frame.width;
    const int height = frame.height;
    switch (frame.layout) {
        case PixelLayout::Yuy2:
            // The pictures of an alarm are converted the same way; YUY2 rows lie top-down.
            if (frame.strides[0] == width * 2) {
                Yuy2ToXrgb32(picture, frame.planes[0], width, height);
            } else {
                for (int row = 0; row < height; ++row) {
                    Yuy2ToXrgb32(picture + static_cast<ptrdiff_t>(row) * width,
                                 frame.planes[0] + static_cast<ptrdiff_t>(row) * frame.strides[0],
                                 width, 1);
                }
            }
            return;
        case PixelLayout::Bgr24:
            for (int row = 0; row < height; ++row) {
                // Bottom-up rows: the last row in memory is the top of the picture.
                const int sourceRow = frame.bottomUp ? height - 1 - row : row;
                const uint8_t* in =
                    frame.planes[0] + static_cast<ptrdiff_t>(sourceRow) * frame.strides[0];
                uint32_t* out = picture + static_cast<ptrdiff_t>(row) * width;
                for (int x = 0; x < width; ++x, in += 3) {
                    out[x] = qRgb(in[2], in[1], in[0]);
                }
            }
            return;
        default:
            // Planes decoded from MJPEG.
            if (!scaler_.Scale(frame, PictureTarget{PictureForm::Xrgb32, width, height,
                                                    reinterpret_cast<uint8_t*>(picture), false})) {
                std::memset(picture, 0, static_cast<size_t>(width) * height * 4);
            }
            return;
    }
}

QImage PreviewWidget::CurrentImage() {
    std::lock_guard<std::mutex> surfaceGuard(surfaceLock_);
    std::lock_guard<std::mutex> guard(lock_);
    QImage image(pictureWidth_, pictureHeight_, QImage::Format_RGB32);
    if (latestPicture_ == nullptr) {
        image.fill(Qt::black);
        return image;
    }
    for (int row = 0; row < pictureHeight_; ++row) {
        std::memcpy(image.scanLine(row),
                    latestPicture_ + static_cast<ptrdiff_t>(row) * pictureWidth_,
                    static_cast<size_t>(pictureWidth_) * 4);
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
    const int32_t across = PreviewScaleFixed(pictureWidth_, pixels.width());
    sourceColumn_.resize(static_cast<size_t>(pixels.width()));
    for (int x = 0; x < pixels.width(); ++x) {
        sourceColumn_[static_cast<size_t>(x)] = NearestSourcePixel(x, across, pictureWidth_);
    }
    const int32_t down = PreviewScaleFixed(pictureHeight_, pixels.height());
    sourceRow_.resize(static_cast<size_t>(pixels.height()));
    for (int y = 0; y < pixels.height(); ++y) {
        sourceRow_[static_cast<size_t>(y)] = NearestSourcePixel(y, down, pictureHeight_);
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
            const uint32_t* camera = latestPicture_ + static_cast<ptrdiff_t>(row) * pictureWidth_;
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
    if (!connection_ || !surface_->Attach(connection_->Get(), window, pixels.width(),
                                          pixels.height(), pictureWidth_, pictureHeight_)) {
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
            std::memcpy(cameraPicture_.get(), latestPicture_,
                        static_cast<size_t>(pictureWidth_) * pictureHeight_ * 4);
            latestPicture_ = cameraPicture_.get();
        }
    }
    if (surface_) {
        surface_->Detach();
    }
#endif
}
