// The motion detector: how far a frame lies from the one before it.
#pragma once

#include <cstddef>
#include <cstdint>

// A mean absolute difference per byte from this on is motion.
inline constexpr double kMotionMeanThreshold = 6.0;

// Sum of |frame[i] - reference[i]| over length bytes, copying frame into copy on the way: the
// difference with the frame before and the next reference in one pass over the bytes. copy
// may not overlap frame or reference. Vector registers (AVX2 where the processor has it);
// the sum is exact whatever the bytes.
uint64_t SumAbsoluteDifferenceAndCopy(const uint8_t* frame, const uint8_t* reference, uint8_t* copy,
                                      size_t length);

// Whether a frame of length bytes that differs by difference from the one before shows
// motion. An empty frame has no mean and never counts.
bool IsMotion(uint64_t difference, size_t length);
