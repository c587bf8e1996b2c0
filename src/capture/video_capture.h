#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "capture/capture_clock.h"
#include "capture/v4l2_device.h"
#include "platform/frame_format.h"

// The fourcc of YUY2 frames in a frame header.
inline constexpr uint32_t kYuy2FourCc = 0x32595559;  // 'Y' 'U' 'Y' '2'

// Shown once when no capture device could be opened.
inline constexpr char kNoCaptureDeviceText[] = "无法打开视频采集设备。请插好USB摄像头并重启程序！";

// Receives every frame, on the capture thread, one call at a time. The bytes are valid only
// during the call.
class FrameOwner {
  public:
    virtual ~FrameOwner() = default;
    virtual void OnFrame(const uint8_t* data, uint32_t length) = 0;
};

// What a bitmap info header would say of the delivered frames.
struct FrameHeader {
    int32_t width = kFrameWidth;
    // Positive: rows bottom-up; negative: rows top-down.
    int32_t height = kFrameHeight;
    uint16_t bitCount = 24;
    // 0: uncompressed BGR; otherwise kYuy2FourCc.
    uint32_t compression = 0;

    // 16-bit YUY2, top-down.
    static FrameHeader Yuy2() { return {kFrameWidth, -kFrameHeight, 16, kYuy2FourCc}; }
    // 24-bit BGR, last row first in memory when bottomUp.
    static FrameHeader Bgr24(bool bottomUp) {
        return {kFrameWidth, bottomUp ? kFrameHeight : -kFrameHeight, 24, 0};
    }

    bool IsYuy2() const { return compression == kYuy2FourCc; }
    // YUY2 rows always lie top-down, whatever the sign.
    bool BottomUp() const { return !IsYuy2() && height > 0; }
};

class FrameSource;

// What a capture is built from. Empty members take the system's own.
struct CaptureOptions {
    // The camera choice: "" (the first V4L2 capture device), "/dev/videoN", "file:PATH",
    // "demo" or "none".
    std::string source;
    std::shared_ptr<CaptureClock> clock;
    std::function<std::unique_ptr<V4l2Device>()> makeDevice;
    // Candidate V4L2 nodes, lowest number first.
    std::function<std::vector<std::string>()> listDevices;
    // Where the line naming the chosen device, format and path goes (the log).
    std::function<void(const std::string&)> infoSink;
};

// The camera: opens the first capture device (or the source the options name) for
// 176 x 144 at five frames a second and hands every frame to the owner on a thread of its
// own. Open, Start and Stop belong to one thread (the UI thread).
class VideoCapture {
  public:
    explicit VideoCapture(CaptureOptions options);
    VideoCapture(const VideoCapture&) = delete;
    VideoCapture& operator=(const VideoCapture&) = delete;
    virtual ~VideoCapture();

    void SetOwner(FrameOwner* owner);
    // Where the user-facing message goes (UTF-8); without one it goes to the log.
    void SetMessageSink(std::function<void(const std::string& utf8Text)> sink);

    // True when the source opened and is configured. When no device can be opened at all the
    // message is shown once first.
    bool Open();
    // True when frames are flowing (or already were).
    bool Start();
    // Ends streaming, joins the capture thread and closes the device. After it returns no
    // OnFrame call is running or will come. Any number of calls are harmless.
    void Stop();

    // Valid after a successful Open.
    const FrameHeader& videoFormat() const { return header_; }
    // The line logged at Open, empty before.
    const std::string& sourceDescription() const { return description_; }

  private:
    void Deliver(const uint8_t* data, uint32_t length);
    void ShowMessage(const std::string& text);

    CaptureOptions options_;
    std::function<void(const std::string&)> messageSink_;
    std::atomic<FrameOwner*> owner_{nullptr};
    std::unique_ptr<FrameSource> source_;
    FrameHeader header_;
    std::string description_;
    // Made before the thread starts, so the thread may read it (a Stop from inside OnFrame).
    std::stop_source stopSource_;
    std::thread captureThread_;
    std::atomic<std::thread::id> captureThreadId_{};
    bool opened_ = false;
    bool streaming_ = false;
    bool stopped_ = false;
};
