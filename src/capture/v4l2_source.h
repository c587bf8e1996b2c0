#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/frame_converter.h"
#include "capture/frame_source.h"
#include "capture/v4l2_device.h"

// A V4L2 capture node, mmap streaming. Negotiation asks for 176 x 144 and keeps the driver's
// YUYV or BGR24 when it has one of them (else YUYV, else BGR24); a camera that can give
// 176 x 144 only as MJPEG, or not at all, is decoded and scaled here to 176 x 144 YUY2.
// Whatever rate the driver runs at, at most five frames a second are handed on. A camera
// that hands on nothing for kNoPictureLimitUs ends its stream as stalled.
struct v4l2_buffer;

class V4l2FrameSource : public FrameSource {
  public:
    V4l2FrameSource(std::unique_ptr<V4l2Device> device, std::shared_ptr<CaptureClock> clock);
    ~V4l2FrameSource() override;

    // NoDevice when the node does not open or is no streaming capture device; NotConfigured
    // when no usable format or no buffers could be had (the node is then closed again).
    // FailureReason says which, with the call and its error. With sameFormatAs the frames
    // handed on have that form (YUY2, or top-down BGR), converted when the camera has another.
    SourceFailure Open(const std::string& path, const FrameHeader* sameFormatAs = nullptr);

    const FrameHeader& Header() const override { return frameHeader_; }
    std::string Description() const override { return description_; }
    bool BeginStreaming() override;
    StreamEnd Run(std::stop_token stop, const FrameCallback& deliver) override;
    void EndStreaming() override;

  private:
    struct MappedBuffer {
        void* start = nullptr;
        size_t length = 0;
    };

    bool Negotiate(const FrameHeader* sameFormatAs);
    bool MapBuffers();
    void ReleaseBuffers();
    // True when a frame was handed on.
    bool HandleBuffer(const v4l2_buffer& buffer, const FrameCallback& deliver);
    SourceFailure Fail(SourceFailure failure, std::string why);

    std::unique_ptr<V4l2Device> device_;
    std::shared_ptr<CaptureClock> clock_;
    std::string path_;
    std::string cardName_;
    FrameHeader frameHeader_;
    std::string description_;
    uint32_t pixelFormat_ = 0;
    int width_ = 0;
    int height_ = 0;
    int bytesPerLine_ = 0;
    bool convert_ = false;
    bool bgrOutput_ = false;
    FrameConverter converter_;
    FrameRateLimiter limiter_;
    std::vector<MappedBuffer> buffers_;
    bool deviceOpen_ = false;
    bool streamOn_ = false;
};
