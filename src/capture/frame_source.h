#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "capture/video_capture.h"

using FrameCallback = std::function<void(const uint8_t* data, uint32_t length)>;

// One kind of camera behind VideoCapture. It is opened by its maker; then BeginStreaming runs
// on the UI thread, Run on the capture thread until the stop is requested, and EndStreaming
// after the capture thread has been joined.
class FrameSource {
  public:
    virtual ~FrameSource() = default;
    virtual const FrameHeader& header() const = 0;
    // Device, format and path, for the line logged at open.
    virtual std::string Description() const = 0;
    virtual bool BeginStreaming() = 0;
    virtual void Run(std::stop_token stop, const FrameCallback& deliver) = 0;
    // Releases the device; safe to call twice and without BeginStreaming.
    virtual void EndStreaming() = 0;
};

// Why a maker produced no source.
enum class SourceFailure {
    None,
    // Nothing could be opened: the user is told.
    NoDevice,
    // A device opened but could not be set up.
    NotConfigured,
};
