// From what a source delivers to what the rest of the program takes: the frame at the capture
// size (a view of the camera's buffer where it can be, decoded from MJPEG, or fitted to the
// size) and the 176 x 144 frame made from it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "capture/frame_source.h"
#include "capture/jpeg_decoder.h"
#include "media/frame_scaler.h"
#include "platform/full_frame.h"

// The size full frames keep for a capture's life: the source's, or where that is larger than
// the capture size, the source's shape shrunk to fit into it; even, at least 2 x 2.
struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const FrameSize&) const = default;
};
FrameSize FitFullSize(FrameSize source, FrameSize capture);

// Capture thread only once streaming runs. Every buffer is made by Init and SetSource.
class FrameShaper {
  public:
    FrameShaper();
    ~FrameShaper();
    FrameShaper(const FrameShaper&) = delete;
    FrameShaper& operator=(const FrameShaper&) = delete;

    // Full frames of fullSize; 176 x 144 frames in the form small says (YUY2, or 24-bit BGR
    // lying as it says). False when memory ran out.
    bool Init(FrameSize fullSize, const FrameHeader& small);
    // What the source delivers now (a camera opened anew may deliver another form or size).
    // False, with Why set, when its frames cannot be read.
    bool SetSource(const SourceFormat& format);

    // The frame at the full size, valid until the next call, or null when the bytes cannot
    // be used (a broken or cut JPEG, a short frame), with Why set. A frame of the full size
    // (or one pixel more, an odd size: the last column or row is left out) is a view of the
    // bytes; any other size is scaled to the full size.
    const FullFrame* Full(const uint8_t* data, size_t length);
    // The 176 x 144 frame of a full frame: its own bytes when it is one of that size and form,
    // else made with the area filter. Empty when scaling failed.
    std::span<const uint8_t> Small(const FullFrame& full);

    FrameSize FullSize() const { return fullSize_; }
    // Whether the source's frames are handed on as they lie: full frames of the source's own
    // size in a raw form, and for Small, frames that need nothing made.
    bool FullIsDirect() const;
    bool SmallIsDirect() const;
    const std::string& Why() const { return why_; }

  private:
    bool IsSmallAsItIs(const FullFrame& full) const;

    FrameSize fullSize_;
    FrameHeader small_;
    SourceFormat source_;
    JpegDecoder decoder_;
    FrameScaler fitScaler_;
    FrameScaler smallScaler_;
    std::unique_ptr<uint8_t[]> fitted_;  // a frame of another size, at the full size (YUY2)
    std::unique_ptr<uint8_t[]> smallPixels_;
    FullFrame frame_;
    std::string why_;
};
