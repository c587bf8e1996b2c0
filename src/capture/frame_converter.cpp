/*
 * Brings a camera frame to the fixed output size through swscale, passing JPEG kinds through
 * libavcodec's MJPEG decoder first. Init chooses the path from the pixel format and has to succeed
 * before Convert is used. Convert then goes to DecodeJpeg or ConvertRaw, and both hand their
 * planes to Scale, which writes into the one output buffer that the next call overwrites.
 * Converted and Failed supply the return value and share a flag that limits logging.
 */
#include "capture/frame_converter.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "capture/video_capture.h"
#include "platform/log.h"

bool IsJpeg(uint32_t pixelFormat) {
    return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG;
}

namespace {

constexpr char kArea[] = "converter";

// The decoder reports full-range JPEG planes under the old "J" formats, which swscale warns
// about; scaling from the plain format with full range set gives the same picture.
AVPixelFormat PlainFormat(AVPixelFormat format, bool& fullRange) {
    // True holds for the listed formats and only the default case takes it back. YUVJ422P, for
    // instance, becomes YUV422P with fullRange true: the planes are laid out alike, so only the
    // label changes and the range has to travel separately.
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
                          size_t maxInputBytes, bool bgrOutput) {
    pixelFormat_ = format;
    width_ = sourceWidth;
    height_ = sourceHeight;
    bytesPerLine_ = sourceStride;
    bgrOutput_ = bgrOutput;
    // OutputBytes() reads bgrOutput_, so that member must be set before this line.
    output_ = std::make_unique<uint8_t[]>(OutputBytes());
    // A repeated Init starts from nothing. With packetCapacity_ at 0, DecodeJpeg turns down any
    // length before it touches the decoder, which also covers an Init that failed halfway.
    scaler_.reset();
    decoder_.reset();
    decoded_.reset();
    packet_.reset();
    packetBuffer_.reset();
    packetCapacity_ = 0;

    failing_ = false;

    if (IsJpeg(format)) {
        if (maxInputBytes == 0) {
            return InitFailed("the driver's buffers have no size");
        }
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        if (codec == nullptr) {
            return InitFailed("the library has no MJPEG decoder");
        }
        decoder_.reset(avcodec_alloc_context3(codec));
        decoded_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!decoder_ || !decoded_ || !packet_) {
            return InitFailed("no memory for the MJPEG decoder");
        }
        // One frame in, one frame out, on this thread: the packet buffer is ours again as
        // soon as the frame has been received.
        decoder_->thread_count = 1;
        if (const int opened = avcodec_open2(decoder_.get(), codec, nullptr); opened < 0) {
            return InitFailed("cannot open the MJPEG decoder: " + AvErrorText(opened));
        }
        // The decoder may read a little past the end of its input, so room for that padding is
        // added to the largest frame. The capacity becomes nonzero only once the decoder is open.
        packetCapacity_ = maxInputBytes + AV_INPUT_BUFFER_PADDING_SIZE;
        packetBuffer_ = std::make_unique<uint8_t[]>(packetCapacity_);
        return true;
    }

    const int bytesPerPixel = format == V4L2_PIX_FMT_YUYV    ? 2
                              : format == V4L2_PIX_FMT_BGR24 ? 3
                                                             : 0;
    if (bytesPerPixel == 0) {
        return InitFailed("no conversion from this pixel format");
    }
    // Rows may be padded but not short: 640 pixels of YUYV need 1280 bytes, so a stride of 1344
    // passes and 1279 is refused. JPEG input has returned by now; its size is checked on each
    // decoded picture instead.
    if (width_ <= 0 || height_ <= 0 || width_ > kMaxSourceSide || height_ > kMaxSourceSide ||
        bytesPerLine_ < width_ * bytesPerPixel) {
        return InitFailed("a picture of " + std::to_string(width_) + "x" + std::to_string(height_) +
                          " with " + std::to_string(bytesPerLine_) + "-byte rows cannot be read");
    }
    return true;
}

bool FrameConverter::InitFailed(const std::string& what) {
    Log(LogLevel::Warning, kArea, "%s", what.c_str());
    return false;
}

const uint8_t* FrameConverter::Failed(const std::string& what) {
    // Once, until a frame converts again: a camera that sends only broken pictures must not
    // fill the log.
    if (!failing_) {
        failing_ = true;
        Log(LogLevel::Warning, kArea, "%s", what.c_str());
    }
    return nullptr;
}

// Clearing the flag here lets the next failure after a good frame be logged again.
const uint8_t* FrameConverter::Converted() {
    failing_ = false;
    return output_.get();
}

const uint8_t* FrameConverter::Convert(const uint8_t* data, size_t length) {
    if (data == nullptr || !output_) {
        return nullptr;
    }
    return IsJpeg(pixelFormat_) ? DecodeJpeg(data, length) : ConvertRaw(data, length);
}

const uint8_t* FrameConverter::ConvertRaw(const uint8_t* data, size_t length) {
    // Counts whole rows with their padding, the last one included: 480 rows of 1280 bytes need
    // 614400. Longer input is accepted and the surplus is not read.
    const size_t needed = static_cast<size_t>(bytesPerLine_) * static_cast<size_t>(height_);
    if (length < needed) {
        return Failed("a frame of " + std::to_string(length) + " bytes is shorter than the " +
                      std::to_string(needed) + " of a picture");
    }
    // Both raw formats are packed, so one plane is enough. Passing the driver's stride makes
    // swscale step over row padding.
    const uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
    const int strides[4] = {bytesPerLine_, 0, 0, 0};
    const AVPixelFormat source =
        pixelFormat_ == V4L2_PIX_FMT_YUYV ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR24;
    return Scale(planes, strides, width_, height_, source, false) ? Converted() : nullptr;
}

const uint8_t* FrameConverter::DecodeJpeg(const uint8_t* data, size_t length) {
    // The padding cancels out: with maxInputBytes of 1000, a length of 1000 passes and 1001 is
    // refused.
    if (length == 0 || length + AV_INPUT_BUFFER_PADDING_SIZE > packetCapacity_) {
        return Failed("a JPEG frame of " + std::to_string(length) +
                      " bytes, empty or larger than the driver's buffers");
    }
    // The copy gives the data a zeroed tail, which the caller's buffer does not promise.
    std::memcpy(packetBuffer_.get(), data, length);
    std::memset(packetBuffer_.get() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->data = packetBuffer_.get();
    packet_->size = static_cast<int>(length);
    const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
    // The packet only borrows packetBuffer_, so the pointer is dropped whether or not the send
    // succeeded.
    packet_->data = nullptr;
    packet_->size = 0;
    if (sent < 0) {
        return Failed("the MJPEG decoder refused a frame: " + AvErrorText(sent));
    }
    bool haveFrame = false;
    int received = 0;
    // Drain everything the packet produced; only the last picture matters.
    while (true) {
        av_frame_unref(decoded_.get());
        received = avcodec_receive_frame(decoder_.get(), decoded_.get());
        // The usual way out is EAGAIN, when the decoder wants its next packet. The code is kept
        // for the choice of message below.
        if (received < 0) {
            break;
        }
        const AVFrame& frame = *decoded_;
        if (frame.width <= 0 || frame.height <= 0 || frame.width > kMaxSourceSide ||
            frame.height > kMaxSourceSide) {
            continue;
        }
        bool fullRange = false;
        const AVPixelFormat source =
            PlainFormat(static_cast<AVPixelFormat>(frame.format), fullRange);
        const uint8_t* planes[4] = {frame.data[0], frame.data[1], frame.data[2], frame.data[3]};
        // Scale stands on the left so that it runs for every usable picture; the other way round,
        // an earlier success would skip it. That success still counts if a later picture fails.
        haveFrame = Scale(planes, frame.linesize, frame.width, frame.height, source, fullRange) ||
                    haveFrame;
    }
    av_frame_unref(decoded_.get());
    if (haveFrame) {
        return Converted();
    }
    // If Scale has already reported the cause, failing_ is set and this message is not logged; the
    // call then just returns null.
    return Failed(received == AVERROR(EAGAIN) || received == AVERROR_EOF
                      ? std::string("a JPEG frame gave no picture of a usable size")
                      : "a JPEG frame could not be decoded: " + AvErrorText(received));
}

bool FrameConverter::Scale(const uint8_t* const planes[], const int strides[], int sourceWidth,
                           int sourceHeight, int sourceFormat, bool fullRange) {
    // swscale reuses the context when sizes and formats are unchanged, and otherwise frees it and
    // makes another. Ownership must therefore be released first, or the handle would free it a
    // second time. On failure the handle is left empty and the next frame tries anew.
    SwsContext* context = sws_getCachedContext(
        scaler_.release(), sourceWidth, sourceHeight, static_cast<AVPixelFormat>(sourceFormat),
        kFrameWidth, kFrameHeight, bgrOutput_ ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_YUYV422, SWS_BICUBIC,
        nullptr, nullptr, nullptr);
    scaler_.reset(context);
    if (context == nullptr) {
        Failed("no scaler from " + std::to_string(sourceWidth) + "x" +
               std::to_string(sourceHeight) +
               (bgrOutput_ ? " to 176x144 BGR" : " to 176x144 YUY2"));
        return false;
    }
    // The plain format alone would make swscale read samples of 0..255 as limited range, 16..235
    // for luma, and get dark and bright areas wrong. The range stays with a reused context, so it
    // is set only when it differs; the other settings go back as they were read.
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
    uint8_t* destination[4] = {output_.get(), nullptr, nullptr, nullptr};
    // Output rows have no padding: 176 pixels take 352 bytes in YUY2 and 528 in BGR.
    const int destinationStrides[4] = {kFrameWidth * (bgrOutput_ ? 3 : 2), 0, 0, 0};
    const int rows =
        sws_scale(context, planes, strides, 0, sourceHeight, destination, destinationStrides);
    // The whole picture goes in as one slice, so a full result is kFrameHeight rows; any other
    // count, negative errors included, means the output is not a complete frame.
    if (rows != kFrameHeight) {
        Failed("scaling gave " + std::to_string(rows) + " rows");
        return false;
    }
    return true;
}
