#pragma once

#include <cstdint>

// The one picture size of the whole system: the camera delivers it, the pipeline, the
// picture files and the viewers' stream all work on it.
inline constexpr int kFrameWidth = 176;
inline constexpr int kFrameHeight = 144;
// Three bytes a pixel, blue-green-red.
inline constexpr uint32_t kFrameBgrBytes = kFrameWidth * kFrameHeight * 3;  // 76032
// Two bytes a pixel, Y0 U Y1 V per pair.
inline constexpr uint32_t kFrameYuy2Bytes = kFrameWidth * kFrameHeight * 2;  // 50688
