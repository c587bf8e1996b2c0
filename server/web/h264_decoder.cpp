/*
 * Feeds access units to libavcodec one at a time and converts the decoded frames to packed RGB
 * with swscale. Open sets context_ last, so a null context_ means the decoder is unusable, and
 * Decode and Reset check for it. Packet, frame, scaler and input buffer are reused from call to
 * call, so calls on one object must not overlap.
 */
#include "web/h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstring>

#include "common/log_text.h"

H264Decoder::H264Decoder(int64_t maxPixels) : maxPixels_(maxPixels) {
    Open();
}

bool H264Decoder::Open() {
    context_.reset();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        Log(LogLevel::Error, "live", "libavcodec has no H.264 decoder");
        return false;
    }
    // Kept in a local until avcodec_open2 has succeeded; a failure on the way leaves context_
    // null.
    AvCodecContextHandle opened(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!opened || !packet_ || !frame_) {
        return false;
    }
    // One thread and low delay: frame threading would hold pictures back, and the camera
    // sends one every three seconds.
    opened->thread_count = 1;
    opened->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (maxPixels_ > 0) {
        opened->max_pixels = maxPixels_;
    }
    if (const int error = avcodec_open2(opened.get(), codec, nullptr); error < 0) {
        Log(LogLevel::Error, "live", "the H.264 decoder cannot be opened: %s",
            AvErrorText(error).c_str());
        return false;
    }
    context_ = std::move(opened);
    return true;
}

void H264Decoder::Reset() {
    if (context_) {
        // Drops the reference pictures and buffered frames but keeps the decoder open, so no new
        // Open is needed.
        avcodec_flush_buffers(context_.get());
    }
}

bool H264Decoder::Decode(std::span<const uint8_t> accessUnit, RgbPicture& picture) {
    return Decode(accessUnit, &picture);
}

bool H264Decoder::Decode(std::span<const uint8_t> accessUnit, RgbPicture* picture) {
    if (!context_ || accessUnit.empty()) {
        return false;
    }
    // libavcodec reads a little past the end of what it is given.
    padded_.assign(accessUnit.begin(), accessUnit.end());
    // The padding is zeroed, and packet_->size below leaves it out.
    padded_.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded_.data();
    packet_->size = static_cast<int>(accessUnit.size());
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    // The packet only borrowed padded_, whose memory may move at the next assign, so no pointer to
    // it stays behind.
    packet_->data = nullptr;
    packet_->size = 0;
    if (sent < 0) {
        Log(LogLevel::Debug, "live", "an access unit was refused by the decoder: %s",
            AvErrorText(sent).c_str());
        return false;
    }
    bool got = false;
    // Takes out all frames that are ready; if there are several, the last one converted stays in
    // picture.
    while (avcodec_receive_frame(context_.get(), frame_.get()) == 0) {
        const int width = frame_->width;
        const int height = frame_->height;
        // Without a picture to fill, a frame of valid size still counts as success, but the
        // conversion is saved.
        if (picture == nullptr || width <= 0 || height <= 0) {
            av_frame_unref(frame_.get());
            got = got || (width > 0 && height > 0);
            continue;
        }
        // sws_getCachedContext either returns the old context or frees it and makes a new one.
        // Hence release() and not get(), which would lead to a double free when the size or format
        // changes.
        scaler_.reset(sws_getCachedContext(
            scaler_.release(), width, height, static_cast<AVPixelFormat>(frame_->format), width,
            height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr));
        if (!scaler_) {
            av_frame_unref(frame_.get());
            continue;
        }
        picture->width = width;
        picture->height = height;
        // Rows are packed without gaps: 640x480 takes 921600 bytes with a stride of 1920. The cast
        // makes the product size_t instead of int.
        picture->rgb.resize(static_cast<size_t>(width) * height * 3);
        uint8_t* planes[4] = {picture->rgb.data(), nullptr, nullptr, nullptr};
        int strides[4] = {width * 3, 0, 0, 0};
        sws_scale(scaler_.get(), frame_->data, frame_->linesize, 0, height, planes, strides);
        av_frame_unref(frame_.get());
        got = true;
    }
    return got;
}
