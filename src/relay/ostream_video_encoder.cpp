// H.264 encoder for the live picture.
#include "relay/ostream_video_encoder.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

struct DictionaryDeleter {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

}  // namespace

void OStreamVideoEncoder::FrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

void OStreamVideoEncoder::PacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

void OStreamVideoEncoder::CodecContextDeleter::operator()(AVCodecContext* context) const {
    // Closes the codec as well when it was opened.
    avcodec_free_context(&context);
}

void OStreamVideoEncoder::ScalerDeleter::operator()(SwsContext* scaler) const {
    sws_freeContext(scaler);
}

OStreamVideoEncoder::OStreamVideoEncoder(AVPixelFormat inputPixelFormat, bool bottomUp)
    : OStreamVideoEncoder(inputPixelFormat, bottomUp, TestHooks{}) {}

OStreamVideoEncoder::OStreamVideoEncoder(AVPixelFormat inputPixelFormat, bool bottomUp,
                                         TestHooks hooks)
    : inputPixelFormat(inputPixelFormat) {
    if (inputPixelFormat == AV_PIX_FMT_YUYV422) {
        flipVertical = 0;
        inputStride = width * 2;
    } else {
        flipVertical = bottomUp ? 1 : 0;
        inputStride = width * 3;
    }
    ready = Prepare(hooks) ? 1 : 0;
}

// Members release themselves in reverse order; whatever preparation did not make is null.
OStreamVideoEncoder::~OStreamVideoEncoder() = default;

bool OStreamVideoEncoder::Prepare(const TestHooks& hooks) {
    using Step = PreparationStep;
    auto stopsAt = [&hooks](Step step) { return hooks.failAt == step; };

    if (stopsAt(Step::OutputBuffer)) {
        return false;
    }
    outputBuffer.reset(new (std::nothrow) uint8_t[kOutputBufferSize]);
    if (!outputBuffer) {
        return false;
    }
    if (hooks.outputLimit > 0 && hooks.outputLimit < kOutputBufferSize) {
        outputBufferSize = hooks.outputLimit;
    }

    if (inputPixelFormat != AV_PIX_FMT_BGR24 && inputPixelFormat != AV_PIX_FMT_YUYV422) {
        return false;
    }

    const AVCodec* codec = nullptr;
    if (!stopsAt(Step::FindEncoder)) {
        codec = hooks.findEncoder ? hooks.findEncoder() : avcodec_find_encoder(AV_CODEC_ID_H264);
    }
    if (!codec) {
        return false;
    }

    if (!stopsAt(Step::CodecContext)) {
        codecContext.reset(avcodec_alloc_context3(codec));
    }
    if (!codecContext) {
        return false;
    }
    AVCodecContext* context = codecContext.get();
    context->codec_type = AVMEDIA_TYPE_VIDEO;
    context->width = width;
    context->height = height;
    context->time_base = AVRational{1, frameRate};
    context->framerate = AVRational{frameRate, 1};
    context->gop_size = kGopSize;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    // One thread: a picture every three seconds needs no parallel work, and slice threads
    // would start a thread per core for every viewer and cost more processor time in total.
    context->thread_count = 1;

    if (!stopsAt(Step::Scaler)) {
        scaler.reset(sws_getContext(width, height, inputPixelFormat, width, height,
                                    AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    }
    if (!scaler) {
        return false;
    }

    // Without these the encoder keeps a look-ahead and B-frames and gives its first packet
    // only after dozens of pictures; at one picture every three seconds a new viewer would
    // be dropped before seeing anything. The log level keeps the encoder's informational
    // lines (its start-up banner and closing statistics) off the standard error stream.
    AVDictionary* rawOptions = nullptr;
    const bool optionsSet = av_dict_set(&rawOptions, "tune", "zerolatency", 0) >= 0 &&
                            av_dict_set(&rawOptions, "x264-params", "log=1", 0) >= 0;
    std::unique_ptr<AVDictionary, DictionaryDeleter> options(rawOptions);
    if (!optionsSet || stopsAt(Step::OpenCodec)) {
        return false;
    }
    rawOptions = options.release();
    const int opened = avcodec_open2(context, codec, &rawOptions);
    options.reset(rawOptions);
    if (opened < 0) {
        return false;
    }

    if (!stopsAt(Step::OutputPicture)) {
        outputPicture.reset(av_frame_alloc());
    }
    if (!outputPicture) {
        return false;
    }
    outputPicture->format = AV_PIX_FMT_YUV420P;
    outputPicture->width = width;
    outputPicture->height = height;
    if (av_frame_get_buffer(outputPicture.get(), 0) < 0) {
        return false;
    }

    if (!stopsAt(Step::InputPicture)) {
        inputPicture.reset(av_frame_alloc());
    }
    if (!inputPicture) {
        return false;
    }
    inputPicture->format = inputPixelFormat;
    inputPicture->width = width;
    inputPicture->height = height;

    if (!stopsAt(Step::Packet)) {
        packet.reset(av_packet_alloc());
    }
    return packet != nullptr;
}

const uint8_t* OStreamVideoEncoder::Encode(const uint8_t* frame, int& length) {
    length = 0;
    if (!ready) {
        return outputBuffer.get();
    }
    if (!frame) {
        length = AVERROR(EINVAL);
        return outputBuffer.get();
    }

    // A bottom-up frame is read from its last row upwards, so the picture stands upright
    // without moving a pixel.
    if (flipVertical) {
        inputPicture->data[0] = const_cast<uint8_t*>(frame) + (height - 1) * inputStride;
        inputPicture->linesize[0] = -inputStride;
    } else {
        inputPicture->data[0] = const_cast<uint8_t*>(frame);
        inputPicture->linesize[0] = inputStride;
    }

    // The codec gives the picture back when it has copied it; only if it still held it would
    // this make a new plane buffer.
    int result = av_frame_make_writable(outputPicture.get());
    if (result < 0) {
        length = result;
        return outputBuffer.get();
    }
    result = sws_scale(scaler.get(), inputPicture->data, inputPicture->linesize, 0, height,
                       outputPicture->data, outputPicture->linesize);
    inputPicture->data[0] = nullptr;
    if (result != height) {
        length = result < 0 ? result : AVERROR(EINVAL);
        return outputBuffer.get();
    }

    outputPicture->pts = nextTimestamp++;
    result = avcodec_send_frame(codecContext.get(), outputPicture.get());
    if (result < 0) {
        length = result;
        return outputBuffer.get();
    }
    length = CollectPackets();
    return outputBuffer.get();
}

// Takes every packet the codec has ready. Bytes that would not fit are never copied; the
// picture then counts as an error, and the codec is still emptied so the next picture starts
// clean.
int OStreamVideoEncoder::CollectPackets() {
    int total = 0;
    bool overflow = false;
    for (;;) {
        const int result = avcodec_receive_packet(codecContext.get(), packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            break;
        }
        if (result < 0) {
            return result;
        }
        if (!overflow && packet->size <= outputBufferSize - total) {
            std::memcpy(outputBuffer.get() + total, packet->data, packet->size);
            total += packet->size;
        } else {
            overflow = true;
        }
        av_packet_unref(packet.get());
    }
    return overflow ? AVERROR(ENOSPC) : total;
}

VideoEncoderFactory MakeOStreamVideoEncoderFactory(bool bgrBottomUp) {
    return [bgrBottomUp](EncoderInput input) -> std::unique_ptr<VideoEncoder> {
        const AVPixelFormat format =
            input == EncoderInput::Yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR24;
        return std::unique_ptr<VideoEncoder>(new (std::nothrow)
                                                 OStreamVideoEncoder(format, bgrBottomUp));
    };
}
