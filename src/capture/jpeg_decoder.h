// MJPEG camera frames decoded straight into YUV planes (libjpeg-turbo's TurboJPEG), in the
// subsampling each frame was coded with: no colour conversion, no packing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/full_frame.h"

class JpegDecoder {
  public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // The planes for pictures of up to maxWidth x maxHeight, made once. False, with why set,
    // when the library or the memory is missing.
    bool Init(int maxWidth, int maxHeight);
    // The decoded picture (valid until the next call), or null with why set: not a JPEG, a
    // damaged one (the library's warnings count: a cut frame is not shown half grey), one
    // larger than Init allowed, or one that has no YUV form (CMYK).
    const FullFrame* Decode(const uint8_t* data, size_t length);
    const std::string& Why() const { return why_; }

  private:
    void* handle_ = nullptr;  // tjhandle
    int maxWidth_ = 0;
    int maxHeight_ = 0;
    std::unique_ptr<uint8_t[]> planes_;
    size_t planesBytes_ = 0;
    FullFrame frame_;
    std::string why_;
};
