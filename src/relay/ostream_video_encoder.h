#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/frame_format.h"
#include "relay/video_encoder.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Finds the H.264 encoder to open; replaceable so that a library without one can be tested.
using H264EncoderLookup = std::function<const AVCodec*()>;

// Turns one 176 x 144 camera frame into the H.264 bytes of one picture for a viewer. Made
// by the relay sending thread for each viewer and used by that thread only; whoever
// destroys it must make sure no Encode is running (the sender's encoder lock).
class OStreamVideoEncoder : public VideoEncoder {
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
    static constexpr int kWidth = kFrameWidth;
    static constexpr int kHeight = kFrameHeight;
    static constexpr int kFrameRate = 5;
    static constexpr int kGopSize = 50;

    // inputPixelFormat: AV_PIX_FMT_BGR24 (528-byte rows) or AV_PIX_FMT_YUYV422 (352-byte
    // rows); any other format leaves the encoder unprepared. bottomUp applies to 24-bit
    // frames only: their last row in memory is the top of the picture. YUY2 frames are
    // always taken top-down, as stored.
    explicit OStreamVideoEncoder(AVPixelFormat inputPixelFormat, bool bottomUp = true);
    OStreamVideoEncoder(AVPixelFormat inputPixelFormat, bool bottomUp, TestHooks hooks);
    ~OStreamVideoEncoder() override;

    OStreamVideoEncoder(const OStreamVideoEncoder&) = delete;
    OStreamVideoEncoder& operator=(const OStreamVideoEncoder&) = delete;

    // Converts and encodes one frame (76032 or 50688 bytes, as inputPixelFormat says). Sets
    // length to the encoded byte count: 0 when nothing came out (not ready, or the encoder
    // held the picture back), negative on an error, including a picture that does not fit
    // into outputBuffer. Returns outputBuffer; its bytes stay valid until the next Encode.
    const uint8_t* Encode(const uint8_t* frame, int& length) override;

    bool IsReady() const { return ready != 0; }

  private:
    struct FrameDeleter {
        void operator()(AVFrame* frame) const;
    };
    struct PacketDeleter {
        void operator()(AVPacket* packet) const;
    };
    struct CodecContextDeleter {
        void operator()(AVCodecContext* context) const;
    };
    struct ScalerDeleter {
        void operator()(SwsContext* scaler) const;
    };

    bool Prepare(const TestHooks& hooks);
    int CollectPackets();

    uint8_t ready = 0;
    // Frame and plane buffer of the converted YUV 4:2:0 picture that goes to the codec.
    std::unique_ptr<AVFrame, FrameDeleter> outputPicture;
    // Describes the caller's frame; its plane pointer is set at each Encode, it owns no pixels.
    std::unique_ptr<AVFrame, FrameDeleter> inputPicture;
    std::unique_ptr<SwsContext, ScalerDeleter> scaler;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> codecContext;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    AVPixelFormat inputPixelFormat;
    std::unique_ptr<uint8_t[]> outputBuffer;
    int outputBufferSize = kOutputBufferSize;
    int height = kHeight;
    int width = kWidth;
    int frameRate = kFrameRate;
    int flipVertical = 0;
    int inputStride = 0;
    // Every picture gets its own, increasing timestamp in units of the time base.
    int64_t nextTimestamp = 0;
};

// The factory the relay sender uses: an encoder for 24-bit frames (bgrBottomUp says how
// their rows lie, as the capture reports it) or for YUY2 frames.
VideoEncoderFactory MakeOStreamVideoEncoderFactory(bool bgrBottomUp);
