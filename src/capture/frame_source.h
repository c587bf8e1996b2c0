#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "capture/video_capture.h"

// A source hands on each frame's bytes as they lie in its buffer; false when the frame could
// not be used (a broken JPEG): the source then does not count it as a frame.
using FrameCallback = std::function<bool(const uint8_t* data, uint32_t length)>;

// A camera that delivers nothing for this long has stopped: its stream ends and it is opened
// anew.
inline constexpr int64_t kNoPictureLimitUs = 5000000;

// Why Run returned.
struct StreamEnd {
    enum class Kind {
        Stopped,  // a stop was requested
        Failed,   // the device or file failed (an unplugged camera answers ENODEV)
        Stalled,  // no frame for kNoPictureLimitUs
    };
    Kind kind = Kind::Stopped;
    // For the log: the device and what went wrong, with the call and its error.
    std::string reason;
};

// How a source's buffers hold a frame.
enum class SourceEncoding { Yuy2, Bgr24, Jpeg };

struct SourceFormat {
    SourceEncoding encoding = SourceEncoding::Yuy2;
    // JPEG: what the camera said; each frame's own size counts.
    int width = 0;
    int height = 0;
    // Raw frames: bytes from one row to the next.
    int stride = 0;
    // Bgr24: the last row in memory is the top of the picture.
    bool bottomUp = false;
};

// One kind of camera behind VideoCapture. It is opened by its maker; then BeginStreaming and
// Run, until the stop is requested or the stream ends, and EndStreaming after that. The first
// BeginStreaming runs on the UI thread; once capture runs, the capture thread owns the source
// (it reopens a camera that stopped) until Stop has joined it. Run hands on frames at the
// capture rate at most.
class FrameSource {
  public:
    virtual ~FrameSource() = default;
    virtual const SourceFormat& Format() const = 0;
    // Device, format and path, for the line logged at open.
    virtual std::string Description() const = 0;
    // False when streaming cannot start; FailureReason then says why.
    virtual bool BeginStreaming() = 0;
    virtual StreamEnd Run(std::stop_token stop, const FrameCallback& deliver) = 0;
    // Releases the device; safe to call twice and without BeginStreaming.
    virtual void EndStreaming() = 0;
    // Why the last Open or BeginStreaming failed, for the log.
    const std::string& FailureReason() const { return failureReason_; }

  protected:
    std::string failureReason_;
};

// Why a maker produced no source.
enum class SourceFailure {
    None,
    // Nothing could be opened: the user is told.
    NoDevice,
    // A device opened but could not be set up.
    NotConfigured,
};
