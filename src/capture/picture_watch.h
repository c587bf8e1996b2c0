// Whether the camera's picture still shows a live scene.
#pragma once

#include <cstdint>
#include <memory>

// How long a picture may stay the same, or black, before it is reported.
inline constexpr int64_t kStillPictureLimitUs = 60000000;
// A mean brightness under this (of 255) counts as black: a covered lens.
inline constexpr int kDarkPictureLevel = 10;

enum class PictureState {
    Live,
    Frozen,  // bit-identical frames for kStillPictureLimitUs: a driver that hangs
    Dark,    // black for kStillPictureLimitUs
};

// Looks at every delivered frame, on the capture thread. Its one frame copy is made at
// construction; Observe allocates nothing.
class PictureWatch {
  public:
    PictureWatch();

    // frame is YUY2 when yuy2, else 24-bit BGR; seen at nowUs. A frozen picture that is black
    // too counts as frozen.
    PictureState Observe(const uint8_t* frame, uint32_t length, bool yuy2, int64_t nowUs);
    // Forgets what it saw (another device).
    void Reset();

  private:
    std::unique_ptr<uint8_t[]> previous_;
    uint32_t previousLength_ = 0;
    int64_t unchangedSinceUs_ = -1;
    int64_t darkSinceUs_ = -1;
};

// The mean brightness of a frame (0..255), from every fourth pixel.
int MeanBrightness(const uint8_t* frame, uint32_t length, bool yuy2);
