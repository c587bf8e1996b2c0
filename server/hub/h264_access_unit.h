// What the relay needs to know of an H.264 access unit (Annex B byte stream, as the camera's
// encoder writes it): whether a decoder can start from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// True when the unit holds an IDR slice (NAL unit type 5).
bool IsKeyframe(std::span<const uint8_t> accessUnit);
