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
#include "platform/shown_text.h"
#include "platform/full_frame.h"

// The fourcc of YUY2 frames in a frame header.
inline constexpr uint32_t kYuy2FourCc = 0x32595559;  // 'Y' 'U' 'Y' '2'

// Shown once when no capture device could be opened (a shown text: the window translates it).
inline constexpr char kNoCaptureDeviceText[] =
    OSTAVEL_SHOWN_TEXT("ShownText", "无法打开视频采集设备。请插好USB摄像头并重启程序！");

// What the camera's pictures tell of it.
enum class CameraHealth {
    Healthy,
    NoPicture,  // no frame for kNoPictureLimitUs: the camera is being opened anew
    Frozen,     // the same picture, bit for bit, for a minute
    Dark,       // a black picture for a minute: the lens covered
};

// Receives five frames a second, on the capture thread, one call at a time: the 176 x 144 frame
// (the form VideoFormat says) and the frame at the capture size it was made from (the same
// picture when that is 176 x 144). Both are valid only during the call.
class FrameOwner {
  public:
    virtual ~FrameOwner() = default;
    virtual void OnFrame(const uint8_t* data, uint32_t length, const FullFrame& full) = 0;
    // The camera's health changed; on the capture thread, between frames. Healthy after
    // NoPicture comes just before the first frame of the camera opened anew.
    virtual void OnCameraHealth(CameraHealth /*health*/) {}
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

class FrameShaper;
class FrameSource;
class PictureWatch;
enum class SourceFailure;
struct SourceFormat;

// A camera that stopped is opened anew this often.
inline constexpr int64_t kReopenIntervalUs = 5000000;

// What a capture is built from. Empty members take the system's own.
struct CaptureOptions {
    // The camera choice: "" (the first V4L2 capture device), "/dev/videoN", "file:PATH" or
    // "file:PATH@WIDTHxHEIGHT", "demo" or "none".
    std::string source;
    // The capture size: the largest the camera offers up to it (the demo scene is drawn at
    // it); and the capture rate, frames a second. 176 x 144 at five a second is the program
    // as it always was: every frame is the one the system works on.
    int captureWidth = kFrameWidth;
    int captureHeight = kFrameHeight;
    int captureRate = 5;
    std::shared_ptr<CaptureClock> clock;
    // Microseconds since the Unix epoch, the capture time of a frame; the system's clock
    // unless set.
    std::function<int64_t()> wallClockUs;
    std::function<std::unique_ptr<V4l2Device>()> makeDevice;
    // Candidate V4L2 nodes, lowest number first.
    std::function<std::vector<std::string>()> listDevices;
    // Where the line naming the chosen device, format and path goes (the log).
    std::function<void(const std::string&)> infoSink;
};

// The camera: opens the first capture device (or the source the options name) at the capture
// size and rate, and on a thread of its own hands every frame at that size to the full-frame
// sink (when it wants frames) and five frames a second, each with a 176 x 144 frame made from
// it, to the owner. Open, Start and Stop belong to one thread (the UI thread).
//
// The capture thread watches the camera: when no frame came for kNoPictureLimitUs (the
// camera stalled, or was unplugged) it tells the owner, and opens the camera anew every
// kReopenIntervalUs until frames come again: the same node when the options name one,
// otherwise the first capture device there is then (a camera plugged in again may have
// another number). A camera opened anew delivers frames of the same form as the first one.
// A picture that stays the same or black for a minute is told too, and when it lives again.
class VideoCapture {
  public:
    explicit VideoCapture(CaptureOptions options);
    VideoCapture(const VideoCapture&) = delete;
    VideoCapture& operator=(const VideoCapture&) = delete;
    virtual ~VideoCapture();

    void SetOwner(FrameOwner* owner);
    // Where every frame at the capture size goes; set before Start, null for none.
    void SetFullFrameSink(FullFrameSink* sink);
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

    // Valid after a successful Open: the form of the 176 x 144 frames, and the size of the
    // full frames (for the capture's life: a camera opened anew with another size is fitted
    // to it).
    const FrameHeader& VideoFormat() const { return header_; }
    int FullWidth() const { return fullWidth_; }
    int FullHeight() const { return fullHeight_; }
    // The line logged at Open, empty before.
    const std::string& SourceDescription() const { return description_; }

  private:
    // The source the options name, or null with failure and why set. With sameFormatAs, a
    // camera must deliver frames of that form (converted when it has another).
    std::unique_ptr<FrameSource> OpenSource(const SourceFormat* sameFormatAs,
                                            SourceFailure& failure, std::string& why);
    // The capture thread: streams, and reopens a camera that stopped.
    void RunCapture(const std::stop_token& stop);
    // After the camera stopped: waits out the rest of kNoPictureLimitUs, reports NoPicture
    // and opens the camera anew until that works. False when a stop came first.
    bool Reconnect(const std::stop_token& stop);
    // A frame as the source delivers it; false when it could not be used.
    bool Deliver(const uint8_t* data, uint32_t length);
    std::string SourceLine() const;
    void SetHealth(CameraHealth health);
    void ShowMessage(const std::string& text);

    CaptureOptions options_;
    std::function<void(const std::string&)> messageSink_;
    std::atomic<FrameOwner*> owner_{nullptr};
    FullFrameSink* fullSink_ = nullptr;
    std::unique_ptr<FrameSource> source_;
    FrameHeader header_;
    int fullWidth_ = 0;
    int fullHeight_ = 0;
    std::string description_;
    // Made before the thread starts, so the thread may read it (a Stop from inside OnFrame).
    std::stop_source stopSource_;
    std::thread captureThread_;
    std::atomic<std::thread::id> captureThreadId_{};
    // Capture thread only.
    std::unique_ptr<FrameShaper> shaper_;
    // Picks the five frames a second the owner gets.
    FrameRateLimiter sampler_;
    bool shapeFailing_ = false;
    std::unique_ptr<PictureWatch> pictureWatch_;
    CameraHealth health_ = CameraHealth::Healthy;
    int64_t lastFrameUs_ = 0;
    std::string streamDescription_;
    bool opened_ = false;
    bool streaming_ = false;
    bool stopped_ = false;
};
