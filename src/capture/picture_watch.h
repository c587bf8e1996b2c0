// Whether the camera's picture still shows a live scene.
#pragma once

#include <cstdint>

// How long a picture may stay the same, or black, before it is reported.
inline constexpr int64_t kStillPictureLimitUs = 60000000;
// A mean brightness under this (of 255) counts as black: a covered lens.
inline constexpr int kDarkPictureLevel = 10;

enum class PictureState {
    Live,
    Frozen,  // bit-identical frames for kStillPictureLimitUs: a driver that hangs
    Dark,    // black for kStillPictureLimitUs
};

// Looks at every delivered frame, on the capture thread. It keeps no frame, only a
// fingerprint of the last one, and allocates nothing.
class PictureWatch {
  public:
    // frame is YUY2 when yuy2, else 24-bit BGR; seen at nowUs. A frozen picture that is black
    // too counts as frozen.
    PictureState Observe(const uint8_t* frame, uint32_t length, bool yuy2, int64_t nowUs);
    // Forgets what it saw (another device).
    void Reset();

  private:
    uint64_t previousFingerprint_ = 0;
    uint32_t previousLength_ = 0;
    int64_t unchangedSinceUs_ = -1;
    int64_t darkSinceUs_ = -1;
};

// The mean brightness of a frame (0..255), from every fourth pixel.
int MeanBrightness(const uint8_t* frame, uint32_t length, bool yuy2);

// What one pass over a frame yields: a 64-bit fingerprint of all its bytes and its mean
// brightness (as MeanBrightness). Frames that differ in one 8-byte word, or only in length,
// always have different fingerprints; other differences collide with a chance of about 2^-64.
struct FrameDigest {
    uint64_t fingerprint = 0;
    int meanBrightness = 0;
};
FrameDigest DigestFrame(const uint8_t* frame, uint32_t length, bool yuy2);
