#include "alarm/motion_detector.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// 76032 x 255 fits easily in 64 bits.
uint64_t SumAbsoluteDifference(const uint8_t* a, const uint8_t* b, size_t length) {
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    __m128i lanes = _mm_setzero_si128();
    for (; i + 16 <= length; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(x, y));
    }
    sum = static_cast<uint64_t>(_mm_cvtsi128_si64(lanes)) +
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
#endif
    for (; i < length; ++i) {
        sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    }
    return sum;
}

bool IsMotion(uint64_t difference, size_t length) {
    return length > 0 && static_cast<double>(difference) / length >= kMotionMeanThreshold;
}
