#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/frame_source.h"
#include "capture/v4l2_device.h"

// What a capture asks a camera for: the largest picture up to width x height, at rate frames
// a second.
struct CaptureRequest {
    int width = kFrameWidth;
    int height = kFrameHeight;
    int rate = 5;
};

// A larger side is a driver answer not worth believing.
inline constexpr int kMaxSourceSide = 8192;

// Whether a V4L2 pixel format is one of the JPEG kinds (MJPEG, JPEG).
bool IsJpeg(uint32_t pixelFormat);

// A V4L2 capture node, mmap streaming. Negotiation takes the largest size up to the capture
// size that the camera lists (its smallest when none is that small), in YUYV or BGR24 when the
// camera has that size raw at the capture rate, else in MJPEG; a camera that lists no sizes is
// asked for the capture size and answers with its own. Frames are handed on as they lie in
// the driver's buffers, at most at the capture rate. A camera that hands on nothing for
// kNoPictureLimitUs ends its stream as stalled.
struct v4l2_buffer;

class V4l2FrameSource : public FrameSource {
  public:
    V4l2FrameSource(std::unique_ptr<V4l2Device> device, std::shared_ptr<CaptureClock> clock,
                    CaptureRequest request = {});
    ~V4l2FrameSource() override;

    // NoDevice when the node does not open or is no streaming capture device; NotConfigured
    // when no usable format or no buffers could be had (the node is then closed again).
    // FailureReason says which, with the call and its error. With sameFormatAs (a camera
    // opened anew) a raw camera keeps the raw format the frames had where it can.
    SourceFailure Open(const std::string& path, const SourceFormat* sameFormatAs = nullptr);

    const SourceFormat& Format() const override { return format_; }
    std::string Description() const override { return description_; }
    bool BeginStreaming() override;
    StreamEnd Run(std::stop_token stop, const FrameCallback& deliver) override;
    void EndStreaming() override;

  private:
    struct MappedBuffer {
        void* start = nullptr;
        size_t length = 0;
    };

    bool Negotiate(const SourceFormat* sameFormatAs);
    bool MapBuffers();
    void ReleaseBuffers();
    // True when a frame was handed on.
    bool HandleBuffer(const v4l2_buffer& buffer, const FrameCallback& deliver);
    SourceFailure Fail(SourceFailure failure, std::string why);

    std::unique_ptr<V4l2Device> device_;
    std::shared_ptr<CaptureClock> clock_;
    CaptureRequest request_;
    std::string path_;
    std::string cardName_;
    SourceFormat format_;
    std::string description_;
    uint32_t pixelFormat_ = 0;
    int width_ = 0;
    int height_ = 0;
    int bytesPerLine_ = 0;
    int rate_ = 0;  // what the driver says it runs at, 0 when it does not say
    FrameRateLimiter limiter_;
    std::vector<MappedBuffer> buffers_;
    bool deviceOpen_ = false;
    bool streamOn_ = false;
};
