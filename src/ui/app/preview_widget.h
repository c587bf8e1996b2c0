#pragma once

#include <QImage>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/video_capture.h"

// Control 1001: the camera picture. The capture thread copies each frame into a buffer made
// once and queues a repaint; painting converts it (the one YUY2 converter of the program) and
// stretches it to the control's size without smoothing, as the camera picture always looked,
// straight into a picture of the control's own size that is then copied to the window as it
// is. While the window is hidden, minimised or not exposed, frames are not even looked at: no
// copy, no conversion, no repaint. Black until the first frame.
class PreviewWidget : public QWidget {
    Q_OBJECT

  public:
    explicit PreviewWidget(QWidget* parent = nullptr);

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

    // The last frame taken, converted but not stretched (for tests).
    QImage CurrentImage();

  protected:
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

    std::mutex lock_;
    std::unique_ptr<uint8_t[]> frame_;  // guarded by lock_
    size_t frameLength_ = 0;            // guarded by lock_
    bool frameNew_ = false;             // guarded by lock_
    bool bottomUp_ = true;              // guarded by lock_
    std::atomic<bool> repaintQueued_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> showing_{false};
    std::atomic<long> framesConverted_{0};

    // UI thread only: the stretched picture in device pixels, and for each of its columns
    // and rows the camera column and row it shows.
    QImage picture_;
    bool hasPicture_ = false;
    std::vector<int> sourceColumn_;
    std::vector<int> sourceRow_;
    std::unique_ptr<uint32_t[]> cameraRow_;
    QWindow* watchedWindow_ = nullptr;
};
