#include "capture/frame_converter.h"

#include <linux/videodev2.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "capture/video_capture.h"

bool IsJpeg(uint32_t pixelFormat) {
    return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG;
}

namespace {

// The decoder reports full-range JPEG planes under the old "J" formats, which swscale warns
// about; scaling from the plain format with full range set gives the same picture.
AVPixelFormat PlainFormat(AVPixelFormat format, bool& fullRange) {
    fullRange = true;
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P:
            return AV_PIX_FMT_YUV411P;
        default:
            fullRange = false;
            return format;
    }
}

}  // namespace

FrameConverter::FrameConverter() = default;
FrameConverter::~FrameConverter() = default;

bool FrameConverter::Init(uint32_t format, int sourceWidth, int sourceHeight, int sourceStride,
                          size_t maxInputBytes) {
    pixelFormat = format;
    width = sourceWidth;
    height = sourceHeight;
    bytesPerLine = sourceStride;
    output = std::make_unique<uint8_t[]>(kFrameYuy2Bytes);
    scaler.reset();
    decoder.reset();
    decoded.reset();
    packet.reset();
    packetBuffer.reset();
    packetCapacity = 0;

    if (IsJpeg(format)) {
        if (maxInputBytes == 0) {
            return false;
        }
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        if (codec == nullptr) {
            return false;
        }
        decoder.reset(avcodec_alloc_context3(codec));
        decoded.reset(av_frame_alloc());
        packet.reset(av_packet_alloc());
        if (!decoder || !decoded || !packet) {
            return false;
        }
        // One frame in, one frame out, on this thread: the packet buffer is ours again as
        // soon as the frame has been received.
        decoder->thread_count = 1;
        if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
            return false;
        }
        packetCapacity = maxInputBytes + AV_INPUT_BUFFER_PADDING_SIZE;
        packetBuffer = std::make_unique<uint8_t[]>(packetCapacity);
        return true;
    }

    const int bytesPerPixel = format == V4L2_PIX_FMT_YUYV    ? 2
                              : format == V4L2_PIX_FMT_BGR24 ? 3
                                                             : 0;
    if (bytesPerPixel == 0 || width <= 0 || height <= 0 || width > kMaxSourceSide ||
        height > kMaxSourceSide || bytesPerLine < width * bytesPerPixel) {
        return false;
    }
    return true;
}

const uint8_t* FrameConverter::Convert(const uint8_t* data, size_t length) {
    if (data == nullptr || !output) {
        return nullptr;
    }
    return IsJpeg(pixelFormat) ? DecodeJpeg(data, length) : ConvertRaw(data, length);
}

const uint8_t* FrameConverter::ConvertRaw(const uint8_t* data, size_t length) {
    if (length < static_cast<size_t>(bytesPerLine) * static_cast<size_t>(height)) {
        return nullptr;
    }
    const uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
    const int strides[4] = {bytesPerLine, 0, 0, 0};
    const AVPixelFormat source =
        pixelFormat == V4L2_PIX_FMT_YUYV ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR24;
    return Scale(planes, strides, width, height, source, false) ? output.get() : nullptr;
}

const uint8_t* FrameConverter::DecodeJpeg(const uint8_t* data, size_t length) {
    if (length == 0 || length + AV_INPUT_BUFFER_PADDING_SIZE > packetCapacity) {
        return nullptr;
    }
    std::memcpy(packetBuffer.get(), data, length);
    std::memset(packetBuffer.get() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet->data = packetBuffer.get();
    packet->size = static_cast<int>(length);
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) {
        return nullptr;
    }
    bool haveFrame = false;
    // Drain everything the packet produced; only the last picture matters.
    while (true) {
        av_frame_unref(decoded.get());
        const int received = avcodec_receive_frame(decoder.get(), decoded.get());
        if (received < 0) {
            break;
        }
        const AVFrame& frame = *decoded;
        if (frame.width <= 0 || frame.height <= 0 || frame.width > kMaxSourceSide ||
            frame.height > kMaxSourceSide) {
            continue;
        }
        bool fullRange = false;
        const AVPixelFormat source =
            PlainFormat(static_cast<AVPixelFormat>(frame.format), fullRange);
        const uint8_t* planes[4] = {frame.data[0], frame.data[1], frame.data[2], frame.data[3]};
        haveFrame = Scale(planes, frame.linesize, frame.width, frame.height, source, fullRange) ||
                    haveFrame;
    }
    av_frame_unref(decoded.get());
    return haveFrame ? output.get() : nullptr;
}

bool FrameConverter::Scale(const uint8_t* const planes[], const int strides[], int sourceWidth,
                           int sourceHeight, int sourceFormat, bool fullRange) {
    SwsContext* context = sws_getCachedContext(
        scaler.release(), sourceWidth, sourceHeight, static_cast<AVPixelFormat>(sourceFormat),
        kFrameWidth, kFrameHeight, AV_PIX_FMT_YUYV422, SWS_BICUBIC, nullptr, nullptr, nullptr);
    scaler.reset(context);
    if (context == nullptr) {
        return false;
    }
    if (fullRange) {
        int* inverseTable = nullptr;
        int* table = nullptr;
        int sourceRange = 0;
        int destinationRange = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        if (sws_getColorspaceDetails(context, &inverseTable, &sourceRange, &table,
                                     &destinationRange, &brightness, &contrast, &saturation) >= 0 &&
            sourceRange != 1) {
            sws_setColorspaceDetails(context, inverseTable, 1, table, destinationRange, brightness,
                                     contrast, saturation);
        }
    }
    uint8_t* destination[4] = {output.get(), nullptr, nullptr, nullptr};
    const int destinationStrides[4] = {kFrameWidth * 2, 0, 0, 0};
    const int rows =
        sws_scale(context, planes, strides, 0, sourceHeight, destination, destinationStrides);
    return rows == kFrameHeight;
}
