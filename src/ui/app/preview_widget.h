#pragma once

#include <QImage>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capture/video_capture.h"

// Control 1001: the camera picture. The capture thread copies each frame into a buffer made
// once and queues a repaint; painting converts it and stretches it to the control's size.
// Black until the first frame.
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

    // The picture as it is drawn before stretching (for tests).
    QImage CurrentImage();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void ConvertLocked();

    std::mutex lock_;
    std::unique_ptr<uint8_t[]> frame_;      // guarded by lock_
    std::unique_ptr<uint8_t[]> converted_;  // a YUY2 frame as BGR, guarded by lock_
    size_t frameLength_ = 0;
    bool frameDirty_ = false;
    bool bottomUp_ = true;
    QImage image_;  // UI thread only
    bool hasImage_ = false;
    std::atomic<bool> repaintQueued_{false};
    std::atomic<bool> released_{false};
};
