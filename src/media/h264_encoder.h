#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "media/ffmpeg_handles.h"
#include "media/video_encoder.h"
#include "platform/frame_format.h"

struct AVCodec;

// Finds the H.264 encoder to open; replaceable so that a library without one can be tested.
using H264EncoderLookup = std::function<const AVCodec*()>;

// Turns one 176 x 144 camera frame into the H.264 bytes of one picture for a viewer. Made
// by the relay sending thread for each viewer and used by that thread only; whoever
// destroys it must make sure no Encode is running (the sender's encoder lock).
class H264Encoder : public VideoEncoder {
  public:
    // The preparation steps, in their order. A test can make preparation stop at any of them.
    enum class PreparationStep {
        None = 0,
        OutputBuffer,
        FindEncoder,
        CodecContext,
        Scaler,
        OpenCodec,
        OutputPicture,
        InputPicture,
        Packet,
    };

    struct TestHooks {
        H264EncoderLookup findEncoder;  // empty: the library's H.264 encoder
        PreparationStep failAt = PreparationStep::None;
        int outputLimit = 0;  // above 0: fewer bytes of outputBuffer may be used
    };

    static constexpr int kOutputBufferSize = 32768;
    static constexpr int kFrameRate = 5;
    static constexpr int kGopSize = 50;

    // input: Bgr24 (528-byte rows) or Yuy2 (352-byte rows); any other value leaves the
    // encoder unprepared. bottomUp applies to 24-bit frames only: their last row in memory is
    // the top of the picture. YUY2 frames are always taken top-down, as stored.
    explicit H264Encoder(EncoderInput input, bool bottomUp = true);
    H264Encoder(EncoderInput input, bool bottomUp, const TestHooks& hooks);
    ~H264Encoder() override;

    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Converts and encodes one frame (76032 or 50688 bytes, as input says). Sets length to the
    // encoded byte count: 0 when nothing came out (not ready, or the encoder held the picture
    // back), negative on an error, including a picture that does not fit into the output
    // buffer. Returns the output buffer; its bytes stay valid until the next Encode.
    const uint8_t* Encode(const uint8_t* frame, int& length) override;

    bool IsReady() const { return ready_; }

  private:
    bool Prepare(const TestHooks& hooks);
    int CollectPackets();

    bool ready_ = false;
    // Frame and plane buffer of the converted YUV 4:2:0 picture that goes to the codec.
    AvFrameHandle outputPicture_;
    // Describes the caller's frame; its plane pointer is set at each Encode, it owns no pixels.
    AvFrameHandle inputPicture_;
    SwsContextHandle scaler_;
    AvCodecContextHandle codecContext_;
    AvPacketHandle packet_;
    EncoderInput input_;
    std::unique_ptr<uint8_t[]> outputBuffer_;
    int outputBufferSize_ = kOutputBufferSize;
    bool flipVertical_ = false;
    int inputStride_ = 0;
    // Every picture gets its own, increasing timestamp in units of the time base.
    int64_t nextTimestamp_ = 0;
};

// The factory the relay sender uses: an encoder for 24-bit frames (bgrBottomUp says how
// their rows lie, as the capture reports it) or for YUY2 frames.
VideoEncoderFactory MakeH264EncoderFactory(bool bgrBottomUp);
