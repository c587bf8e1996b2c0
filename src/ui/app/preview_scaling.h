// Nearest-neighbour stretching of the camera picture, the same numbers wherever it is done:
// by the X server (RENDER takes the scale as 16.16 fixed point and samples the pixel under
// the centre of each window pixel) and by the preview itself. Both give the same picture.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// Source pixels per destination pixel, 16.16 fixed point.
inline int32_t PreviewScaleFixed(int sourceSize, int destinationSize) {
    return static_cast<int32_t>(
        std::lround(static_cast<double>(sourceSize) / destinationSize * 65536.0));
}

// The source pixel shown at destination pixel `destination`: the centre of the destination
// pixel mapped through the scale, rounded down (a centre exactly on a border takes the pixel
// before it).
inline int NearestSourcePixel(int destination, int32_t scaleFixed, int sourceSize) {
    const int64_t centre = (static_cast<int64_t>(scaleFixed) * 0x8000 + 0x8000) >> 16;
    const int64_t at = centre - 1 + static_cast<int64_t>(destination) * scaleFixed;
    return static_cast<int>(std::clamp<int64_t>(at >> 16, 0, sourceSize - 1));
}
