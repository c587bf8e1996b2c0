// One camera's H.264 stream back into pictures, for the viewers that get JPEGs. No frame is
// held back: each access unit the camera sends gives its picture at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/ffmpeg_handles.h"

struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // red-green-blue, top row first
};

class H264Decoder {
  public:
    // maxPixels: larger pictures are refused (0: whatever libavcodec takes).
    explicit H264Decoder(int64_t maxPixels = 0);
    // False when libavcodec has no H.264 decoder or it could not be opened.
    bool Ready() const { return context_ != nullptr; }
    // Decodes one access unit (Annex B). True with `picture` filled when it gave a picture;
    // false for a unit the decoder refused or that gave none (before the first keyframe).
    bool Decode(std::span<const uint8_t> accessUnit, RgbPicture& picture);
    // The same, with the picture only converted when one is asked for (nullptr: decoded only,
    // so that the next access unit can be).
    bool Decode(std::span<const uint8_t> accessUnit, RgbPicture* picture);
    // Forgets the stream (the camera went away; its next stream starts with a keyframe).
    void Reset();

  private:
    bool Open();
    const int64_t maxPixels_;

    AvCodecContextHandle context_;
    AvPacketHandle packet_;
    AvFrameHandle frame_;
    SwsContextHandle scaler_;
    std::vector<uint8_t> padded_;
};
