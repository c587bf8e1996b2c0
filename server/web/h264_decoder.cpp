#include "web/h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstring>

#include "common/log_text.h"

H264Decoder::H264Decoder() {
    Open();
}

bool H264Decoder::Open() {
    context.reset();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        Log(LogLevel::Error, "live", "libavcodec has no H.264 decoder");
        return false;
    }
    AvCodecContextHandle opened(avcodec_alloc_context3(codec));
    packet.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    if (!opened || !packet || !frame) {
        return false;
    }
    // One thread and low delay: frame threading would hold pictures back, and the camera
    // sends one every three seconds.
    opened->thread_count = 1;
    opened->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (const int error = avcodec_open2(opened.get(), codec, nullptr); error < 0) {
        Log(LogLevel::Error, "live", "the H.264 decoder cannot be opened: %s",
            AvErrorText(error).c_str());
        return false;
    }
    context = std::move(opened);
    return true;
}

void H264Decoder::Reset() {
    if (context) {
        avcodec_flush_buffers(context.get());
    }
}

bool H264Decoder::Decode(std::span<const uint8_t> accessUnit, RgbPicture& picture) {
    if (!context || accessUnit.empty()) {
        return false;
    }
    // libavcodec reads a little past the end of what it is given.
    padded.assign(accessUnit.begin(), accessUnit.end());
    padded.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = static_cast<int>(accessUnit.size());
    const int sent = avcodec_send_packet(context.get(), packet.get());
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) {
        Log(LogLevel::Debug, "live", "an access unit was refused by the decoder: %s",
            AvErrorText(sent).c_str());
        return false;
    }
    bool got = false;
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
        const int width = frame->width;
        const int height = frame->height;
        scaler.reset(sws_getCachedContext(scaler.release(), width, height,
                                          static_cast<AVPixelFormat>(frame->format), width, height,
                                          AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr));
        if (!scaler || width <= 0 || height <= 0) {
            av_frame_unref(frame.get());
            continue;
        }
        picture.width = width;
        picture.height = height;
        picture.rgb.resize(static_cast<size_t>(width) * height * 3);
        uint8_t* planes[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
        int strides[4] = {width * 3, 0, 0, 0};
        sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, planes, strides);
        av_frame_unref(frame.get());
        got = true;
    }
    return got;
}
