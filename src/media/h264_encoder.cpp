// H.264 encoder for the live picture.
#include "media/h264_encoder.h"

#include <cerrno>
#include <new>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "media/h264_banner.h"
#include "platform/log.h"

namespace {

constexpr char kArea[] = "encoder";

AVPixelFormat PixelFormatOf(EncoderInput input) {
    switch (input) {
        case EncoderInput::Bgr24:
            return AV_PIX_FMT_BGR24;
        case EncoderInput::Yuy2:
            return AV_PIX_FMT_YUYV422;
    }
    return AV_PIX_FMT_NONE;
}

// Preparation stopped: says which step and why, once per encoder.
bool Failed(const char* what) {
    Log(LogLevel::Error, kArea, "preparation failed: %s", what);
    return false;
}

bool Failed(const char* what, int error) {
    Log(LogLevel::Error, kArea, "preparation failed: %s: %s", what, AvErrorText(error).c_str());
    return false;
}

}  // namespace

H264Encoder::H264Encoder(EncoderInput input, bool bottomUp)
    : H264Encoder(input, bottomUp, TestHooks{}) {}

H264Encoder::H264Encoder(EncoderInput input, bool bottomUp, const TestHooks& hooks)
    : input_(input) {
    if (input == EncoderInput::Yuy2) {
        flipVertical_ = false;
        inputStride_ = kFrameWidth * 2;
    } else {
        flipVertical_ = bottomUp;
        inputStride_ = kFrameWidth * 3;
    }
    ready_ = Prepare(hooks);
}

// Members release themselves in reverse order; whatever preparation did not make is null.
H264Encoder::~H264Encoder() = default;

bool H264Encoder::Prepare(const TestHooks& hooks) {
    using Step = PreparationStep;
    auto stopsAt = [&hooks](Step step) { return hooks.failAt == step; };

    if (!stopsAt(Step::OutputBuffer)) {
        outputBuffer_.reset(new (std::nothrow) uint8_t[kOutputBufferSize]);
    }
    if (!outputBuffer_) {
        return Failed("no memory for the output buffer");
    }
    if (hooks.outputLimit > 0 && hooks.outputLimit < kOutputBufferSize) {
        outputBufferSize_ = hooks.outputLimit;
    }

    const AVPixelFormat inputFormat = PixelFormatOf(input_);
    if (inputFormat == AV_PIX_FMT_NONE) {
        return Failed("unknown input format");
    }

    const AVCodec* codec = nullptr;
    if (!stopsAt(Step::FindEncoder)) {
        codec = hooks.findEncoder ? hooks.findEncoder() : avcodec_find_encoder(AV_CODEC_ID_H264);
    }
    if (!codec) {
        return Failed("the library has no H.264 encoder");
    }

    if (!stopsAt(Step::CodecContext)) {
        codecContext_.reset(avcodec_alloc_context3(codec));
    }
    if (!codecContext_) {
        return Failed("cannot allocate the codec context");
    }
    AVCodecContext* context = codecContext_.get();
    context->codec_type = AVMEDIA_TYPE_VIDEO;
    context->width = kFrameWidth;
    context->height = kFrameHeight;
    context->time_base = AVRational{1, kFrameRate};
    context->framerate = AVRational{kFrameRate, 1};
    context->gop_size = kGopSize;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    // One thread: a picture every three seconds needs no parallel work, and slice threads
    // would start a thread per core for every viewer and cost more processor time in total.
    context->thread_count = 1;

    if (!stopsAt(Step::Scaler)) {
        scaler_.reset(sws_getContext(kFrameWidth, kFrameHeight, inputFormat, kFrameWidth,
                                     kFrameHeight, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                     nullptr, nullptr));
    }
    if (!scaler_) {
        return Failed("cannot make the scaler to YUV 4:2:0");
    }

    // zerolatency: without it the encoder keeps a look-ahead and B-frames and gives its first
    // packet only after dozens of pictures; at one picture every three seconds a new viewer
    // would be dropped before seeing anything. log=1 keeps the encoder's informational lines
    // (start-up banner, closing statistics) off the standard error stream.
    //
    // The rest is about the first picture of a viewer, an IDR picture that crosses the relay
    // link in 1024-byte chunks one second apart: it has to fit two chunks. ipratio 1.2 (the
    // library's 1.4) codes key pictures 1.3 steps of quantiser coarser than before, so the
    // first picture of a room is about 1-1.5 KB; the pictures after it refine the still parts.
    // Without psy (psy-rd and psy-trellis keep the look of grain) the encoder stops spending
    // bytes on sensor noise it cannot reproduce anyway; crf 22.3 (the library's 23) gives that
    // back as fidelity, so that the later pictures are as large as before and closer to the
    // camera's frames (bench_first_picture prints both, before and after).
    AVDictionary* rawOptions = nullptr;
    int result = av_dict_set(&rawOptions, "tune", "zerolatency", 0);
    if (result >= 0) {
        result = av_dict_set(&rawOptions, "x264-params", "log=1:crf=22.3:ipratio=1.2:psy=0", 0);
    }
    AvDictionaryHandle options(rawOptions);
    if (result < 0) {
        return Failed("cannot set the encoder options", result);
    }
    if (stopsAt(Step::OpenCodec)) {
        return Failed("cannot open the H.264 encoder");
    }
    rawOptions = options.release();
    result = avcodec_open2(context, codec, &rawOptions);
    options.reset(rawOptions);
    if (result < 0) {
        return Failed("cannot open the H.264 encoder", result);
    }

    if (!stopsAt(Step::OutputPicture)) {
        outputPicture_.reset(av_frame_alloc());
    }
    if (!outputPicture_) {
        return Failed("cannot allocate the output picture");
    }
    outputPicture_->format = AV_PIX_FMT_YUV420P;
    outputPicture_->width = kFrameWidth;
    outputPicture_->height = kFrameHeight;
    result = av_frame_get_buffer(outputPicture_.get(), 0);
    if (result < 0) {
        return Failed("cannot allocate the output picture's planes", result);
    }

    if (!stopsAt(Step::InputPicture)) {
        inputPicture_.reset(av_frame_alloc());
    }
    if (!inputPicture_) {
        return Failed("cannot allocate the input picture");
    }
    inputPicture_->format = inputFormat;
    inputPicture_->width = kFrameWidth;
    inputPicture_->height = kFrameHeight;

    if (!stopsAt(Step::Packet)) {
        packet_.reset(av_packet_alloc());
    }
    if (!packet_) {
        return Failed("cannot allocate the packet");
    }
    return true;
}

const uint8_t* H264Encoder::Encode(const uint8_t* frame, int& length) {
    length = 0;
    if (!ready_) {
        return outputBuffer_.get();
    }
    if (!frame) {
        length = AVERROR(EINVAL);
        return outputBuffer_.get();
    }

    // A bottom-up frame is read from its last row upwards, so the picture stands upright
    // without moving a pixel.
    if (flipVertical_) {
        inputPicture_->data[0] =
            const_cast<uint8_t*>(frame) + ptrdiff_t{kFrameHeight - 1} * inputStride_;
        inputPicture_->linesize[0] = -inputStride_;
    } else {
        inputPicture_->data[0] = const_cast<uint8_t*>(frame);
        inputPicture_->linesize[0] = inputStride_;
    }

    // The codec gives the picture back when it has copied it; only if it still held it would
    // this make a new plane buffer.
    int result = av_frame_make_writable(outputPicture_.get());
    if (result < 0) {
        Log(LogLevel::Warning, kArea, "cannot write the output picture: %s",
            AvErrorText(result).c_str());
        length = result;
        return outputBuffer_.get();
    }
    result = sws_scale(scaler_.get(), inputPicture_->data, inputPicture_->linesize, 0, kFrameHeight,
                       outputPicture_->data, outputPicture_->linesize);
    inputPicture_->data[0] = nullptr;
    if (result != kFrameHeight) {
        length = result < 0 ? result : AVERROR(EINVAL);
        Log(LogLevel::Warning, kArea, "converting the frame to YUV 4:2:0 failed: %s",
            AvErrorText(length).c_str());
        return outputBuffer_.get();
    }

    outputPicture_->pts = nextTimestamp_++;
    result = avcodec_send_frame(codecContext_.get(), outputPicture_.get());
    if (result < 0) {
        Log(LogLevel::Warning, kArea, "the encoder refused the picture: %s",
            AvErrorText(result).c_str());
        length = result;
        return outputBuffer_.get();
    }
    length = CollectPackets();
    return outputBuffer_.get();
}

// Takes every packet the codec has ready, without the encoder's banner. Bytes that would not
// fit are never copied; the picture then counts as an error, and the codec is still emptied so the
// next picture starts clean.
int H264Encoder::CollectPackets() {
    int total = 0;
    int dropped = 0;
    for (;;) {
        const int result = avcodec_receive_packet(codecContext_.get(), packet_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            break;
        }
        if (result < 0) {
            Log(LogLevel::Warning, kArea, "taking the encoded picture failed: %s",
                AvErrorText(result).c_str());
            return result;
        }
        const int copied = dropped == 0 ? CopyWithoutEncoderBanner(packet_->data, packet_->size,
                                                                   outputBuffer_.get() + total,
                                                                   outputBufferSize_ - total)
                                        : -1;
        if (copied >= 0) {
            total += copied;
        } else {
            dropped += packet_->size;
        }
        av_packet_unref(packet_.get());
    }
    if (dropped > 0) {
        Log(LogLevel::Warning, kArea, "picture of %d bytes dropped: the buffer holds %d",
            total + dropped, outputBufferSize_);
        return AVERROR(ENOSPC);
    }
    return total;
}

VideoEncoderFactory MakeH264EncoderFactory(bool bgrBottomUp) {
    return [bgrBottomUp](EncoderInput input) -> std::unique_ptr<VideoEncoder> {
        return std::unique_ptr<VideoEncoder>(new (std::nothrow) H264Encoder(input, bgrBottomUp));
    };
}
