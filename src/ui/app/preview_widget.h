#pragma once

#include <QImage>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/frame_scaler.h"
#include "platform/frame_format.h"
#include "platform/full_frame.h"

class X11Connection;
class X11PreviewSurface;

// Control 1001: the camera picture at the capture size, stretched to the control's size
// without smoothing, as the camera picture always looked. The capture thread converts each
// frame at the capture rate (YUY2 with the one YUY2 converter of the program) into a picture
// at that size. On an X server with RENDER it
// converts straight into the server's next picture and has the server stretch it into the
// control's own native window, on a connection of the preview's own: no other thread is woken
// and no repaint of the window is made per frame; while the server has not drawn the frame
// before, a frame is left out, so a slow or stalled server never holds the capture thread.
// Elsewhere (offscreen, Wayland) it queues a repaint, which stretches the picture into one of
// the control's size that is copied to the window as it is. While the window is hidden,
// minimised or not exposed, frames are not even looked at: no conversion, no repaint. Black
// until the first frame.
class PreviewWidget : public QWidget {
    Q_OBJECT

  public:
    explicit PreviewWidget(QWidget* parent = nullptr);
    ~PreviewWidget() override;

    // The size of the frames (even sides), set before they arrive; 176 x 144 until then.
    void SetPictureSize(int width, int height);
    int PictureWidth() const { return pictureWidth_; }
    int PictureHeight() const { return pictureHeight_; }
    // Any thread, one call at a time. A frame of another size than the picture's is ignored.
    void Present(const FullFrame& frame);
    // After capture stopped: later frames are ignored, the last picture stays.
    void Release();
    // Capture runs again (a refused power-off): frames are taken again.
    void Resume() { released_.store(false); }
    bool Released() const { return released_.load(); }

    // Whether frames are taken now: the widget is visible in an exposed, not minimised window.
    bool Showing() const { return showing_.load(); }
    // Frames made into the picture on the screen so far (for tests).
    long FramesConverted() const { return framesConverted_.load(); }
    // Whether frames go to the X server to be stretched there, and how many did (for tests).
    bool DrawnByServer() const { return serverDrawing_.load(); }
    bool SharesPixmapsWithServer();
    long FramesDrawnByServer() const { return framesDrawnByServer_.load(); }
    // Whether the server has drawn every frame handed to it (for tests).
    bool ServerCaughtUp();

    // The last frame taken, converted but not stretched (for tests).
    QImage CurrentImage();

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // A frame of the picture's size as pixels 0xffRRGGBB, row after row.
    void ConvertFrame(const FullFrame& frame, uint32_t* picture);
    // Capture thread, X11: the frame to the server, or left out while it is busy.
    void PresentToServer(const FullFrame& frame);
    void StretchLocked();
    void PreparePicture();
    void UpdateShowing();
    QSize DevicePixels() const;
    // X11 only: starts or ends the server's stretching for the current native window.
    void AttachToServer();
    void DetachFromServer();

    // Lock order: surfaceLock_, then lock_.
    std::mutex lock_;
    // The picture of the Qt-painted way, and the latest one again once the server's are gone.
    std::unique_ptr<uint32_t[]> cameraPicture_;
    // Set before frames arrive (UI thread), read by the capture thread after.
    int pictureWidth_ = kFrameWidth;
    int pictureHeight_ = kFrameHeight;
    FrameScaler scaler_;  // planar frames; the presenting thread only
    // The latest frame converted (cameraPicture_ or one of the server's pictures; read what it
    // points to under both locks), null before the first. Guarded by lock_.
    const uint32_t* latestPicture_ = nullptr;
    bool frameNew_ = false;  // guarded by lock_
    std::atomic<bool> repaintQueued_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> showing_{false};
    std::atomic<long> framesConverted_{0};

    // The server's stretching. The capture thread only tries the lock: while the UI thread
    // holds it (attaching, resizing, repainting) frames are left out rather than waited for.
    std::mutex surfaceLock_;
    std::unique_ptr<X11Connection> connection_;   // guarded by surfaceLock_
    std::unique_ptr<X11PreviewSurface> surface_;  // guarded by surfaceLock_; null without X11
    std::atomic<bool> serverDrawing_{false};
    std::atomic<long> framesDrawnByServer_{0};

    // UI thread only: the stretched picture in device pixels, and for each of its columns
    // and rows the camera column and row it shows.
    QImage picture_;
    bool hasPicture_ = false;
    std::vector<int> sourceColumn_;
    std::vector<int> sourceRow_;
    QWindow* watchedWindow_ = nullptr;
};
