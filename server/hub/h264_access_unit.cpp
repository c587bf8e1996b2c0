#include "hub/h264_access_unit.h"

bool IsKeyframe(std::span<const uint8_t> unit) {
    constexpr uint8_t kNalTypeMask = 0x1F;
    constexpr uint8_t kIdrSlice = 5;
    // Every NAL unit follows a start code 00 00 01 (a four-byte 00 00 00 01 ends the same way).
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            if ((unit[i + 3] & kNalTypeMask) == kIdrSlice) {
                return true;
            }
            i += 2;
        }
    }
    return false;
}
