#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "media/ffmpeg_handles.h"
#include "platform/frame_format.h"

// A larger side is a driver answer not worth believing (and too big to decode).
inline constexpr int kMaxSourceSide = 8192;

// Whether a V4L2 pixel format is one of the JPEG kinds (MJPEG, JPEG).
bool IsJpeg(uint32_t pixelFormat);

// Turns what a camera delivers in a form or size we cannot hand on (MJPEG, or YUYV / BGR24 at
// another size or with padded rows) into one 176 x 144 frame, YUY2 unless BGR is asked for
// (a camera opened anew must match the form of the first one). Every buffer is made by Init;
// Convert allocates nothing frame-sized of its own.
class FrameConverter {
  public:
    FrameConverter();
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // pixelFormat is a V4L2 fourcc: YUYV, BGR24, MJPEG or JPEG. For MJPEG the size is only a
    // hint; the decoded size counts. maxInputBytes bounds what Convert is given.
    bool Init(uint32_t pixelFormat, int width, int height, int bytesPerLine, size_t maxInputBytes,
              bool bgrOutput = false);
    // The converted frame (OutputBytes(), valid until the next call), or null when the input
    // could not be used (a broken JPEG, a short frame).
    const uint8_t* Convert(const uint8_t* data, size_t length);
    // kFrameYuy2Bytes, or kFrameBgrBytes for top-down 24-bit BGR output.
    uint32_t OutputBytes() const { return bgrOutput_ ? kFrameBgrBytes : kFrameYuy2Bytes; }

  private:
    bool InitFailed(const std::string& what);
    // Logs what failed (once until the next good frame) and returns null.
    const uint8_t* Failed(const std::string& what);
    const uint8_t* Converted();
    const uint8_t* ConvertRaw(const uint8_t* data, size_t length);
    const uint8_t* DecodeJpeg(const uint8_t* data, size_t length);
    bool Scale(const uint8_t* const planes[], const int strides[], int width, int height,
               int sourceFormat, bool fullRange);

    uint32_t pixelFormat_ = 0;
    int width_ = 0;
    int height_ = 0;
    int bytesPerLine_ = 0;
    bool bgrOutput_ = false;
    std::unique_ptr<uint8_t[]> output_;
    std::unique_ptr<uint8_t[]> packetBuffer_;
    size_t packetCapacity_ = 0;
    AvCodecContextHandle decoder_;
    AvFrameHandle decoded_;
    AvPacketHandle packet_;
    SwsContextHandle scaler_;
    bool failing_ = false;
};
