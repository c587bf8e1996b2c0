#pragma once

#include <semaphore.h>

#include <QImage>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "capture/video_capture.h"

class X11PreviewSurface;

// Control 1001: the camera picture, stretched to the control's size without smoothing, as the
// camera picture always looked. The capture thread copies each frame into a buffer made once.
// On an X server with RENDER, a thread of the preview converts it (the one YUY2 converter of
// the program) and hands it to the server at camera size, and the server stretches it into
// the control's own native window: no repaint of the window per frame. Elsewhere (offscreen,
// Wayland) the capture thread queues a repaint, which converts and stretches the frame into a
// picture of the control's size that is copied to the window as it is. While the window is
// hidden, minimised or not exposed, frames are not even looked at: no copy, no conversion, no
// repaint. Black until the first frame.
class PreviewWidget : public QWidget {
    Q_OBJECT

  public:
    explicit PreviewWidget(QWidget* parent = nullptr);
    ~PreviewWidget() override;

    // How 24-bit rows lie; set before frames arrive.
    void SetFormat(const FrameHeader& header);
    // Any thread. 76032 bytes are BGR24, 50688 bytes YUY2; other lengths are ignored.
    void Present(const uint8_t* frame, size_t length);
    // After capture stopped: later frames are ignored, the last picture stays.
    void Release();
    bool released() const { return released_.load(); }

    // Whether frames are taken now: the widget is visible in an exposed, not minimised window.
    bool showing() const { return showing_.load(); }
    // Frames converted for painting so far (for tests).
    long framesConverted() const { return framesConverted_.load(); }
    // Whether frames go to the X server to be stretched there, and how many did (for tests).
    bool drawnByServer() const { return serverDrawing_.load(); }
    bool sharesPixmapsWithServer();
    long framesDrawnByServer() const { return framesDrawnByServer_.load(); }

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
    // Fills one camera row (kFrameWidth pixels) of the frame in hand.
    void ConvertRowLocked(int row, uint32_t* out) const;
    void StretchLocked();
    void PreparePicture();
    void UpdateShowing();
    QSize DevicePixels() const;
    // X11 only: starts or ends the server's stretching for the current native window.
    void AttachToServer();
    void DetachFromServer();
    void RunServerPainter(std::stop_token stop);

    std::mutex lock_;
    std::unique_ptr<uint8_t[]> frame_;  // guarded by lock_
    size_t frameLength_ = 0;            // guarded by lock_
    bool frameNew_ = false;             // guarded by lock_
    bool bottomUp_ = true;              // guarded by lock_
    std::atomic<bool> repaintQueued_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> showing_{false};
    std::atomic<long> framesConverted_{0};

    // The server's stretching: the painter thread converts what the capture thread left in
    // frame_ into the surface's next picture and has the server show it.
    std::mutex surfaceLock_;
    std::unique_ptr<X11PreviewSurface> surface_;  // guarded by surfaceLock_; null without X11
    std::atomic<bool> serverDrawing_{false};
    // Posted for each frame (and the stop) the painter is to look at. A POSIX semaphore waits
    // without spinning first: one futex call on each side a frame.
    class Semaphore {
      public:
        Semaphore();
        ~Semaphore();
        Semaphore(const Semaphore&) = delete;
        Semaphore& operator=(const Semaphore&) = delete;
        void Post();
        void Wait();

      private:
        sem_t semaphore_;
    };
    Semaphore serverSignal_;
    std::atomic<bool> serverPainterStop_{false};
    bool serverFrameNew_ = false;  // guarded by lock_
    std::atomic<long> framesDrawnByServer_{0};
    std::jthread serverPainter_;

    // UI thread only: the stretched picture in device pixels, and for each of its columns
    // and rows the camera column and row it shows.
    QImage picture_;
    bool hasPicture_ = false;
    std::vector<int> sourceColumn_;
    std::vector<int> sourceRow_;
    std::unique_ptr<uint32_t[]> cameraRow_;
    QWindow* watchedWindow_ = nullptr;
};
