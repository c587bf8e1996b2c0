// The motion detector: how far a frame lies from the one before it.
#pragma once

#include <cstddef>
#include <cstdint>

// A mean absolute difference per byte from this on is motion.
inline constexpr double kMotionMeanThreshold = 6.0;

// Sum of |a[i] - b[i]| over length bytes.
uint64_t SumAbsoluteDifference(const uint8_t* a, const uint8_t* b, size_t length);

// Whether a frame of length bytes that differs by difference from the one before shows
// motion. An empty frame has no mean and never counts.
bool IsMotion(uint64_t difference, size_t length);
