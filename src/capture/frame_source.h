#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "capture/video_capture.h"

using FrameCallback = std::function<void(const uint8_t* data, uint32_t length)>;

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

// One kind of camera behind VideoCapture. It is opened by its maker; then BeginStreaming and
// Run, until the stop is requested or the stream ends, and EndStreaming after that. The first
// BeginStreaming runs on the UI thread; once capture runs, the capture thread owns the source
// (it reopens a camera that stopped) until Stop has joined it.
class FrameSource {
  public:
    virtual ~FrameSource() = default;
    virtual const FrameHeader& Header() const = 0;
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
