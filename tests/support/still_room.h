// The still room of the idle benchmark (bench/idle/idle_cost.py) as 176 x 144 YUY2 frames: a
// gradient wall, a dark cupboard, a bright window. With noise, every byte of every frame is
// moved by -2..2 (sensor noise), the same on every run; frame `number` has noise of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/frame_format.h"

inline std::vector<uint8_t> StillRoomFrame(int number, bool noise) {
    std::vector<uint8_t> frame(kFrameYuy2Bytes);
    uint32_t seed = 17u + uint32_t(number) * 7919u;
    for (int y = 0; y < kFrameHeight; ++y) {
        for (int x = 0; x < kFrameWidth; ++x) {
            int luma = 70 + (x * 60) / kFrameWidth + (y * 30) / kFrameHeight;
            int u = 120, v = 136;
            if (x >= 20 && x < 60 && y >= 50 && y < 130) {
                luma = 45, u = 124, v = 134;
            }
            if (x >= 100 && x < 160 && y >= 15 && y < 65) {
                luma = 200, u = 140, v = 118;
            }
            uint8_t* p = &frame[(y * kFrameWidth + x) * 2];
            const int values[2] = {luma, x % 2 == 0 ? u : v};
            for (int i = 0; i < 2; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const int moved = noise ? int((seed >> 24) % 5) - 2 : 0;
                p[i] = uint8_t(std::clamp(values[i] + moved, 0, 255));
            }
        }
    }
    return frame;
}
