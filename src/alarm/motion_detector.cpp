/*
 * Measures how far a frame lies from its reference and copies it in the same pass. On x86-64 the
 * first call picks the widest version the processor can run; each version handles the blocks that
 * fill its registers and passes the remainder to a narrower one, ending in a byte loop. A separate
 * test turns such a sum into a mean per byte, so the threshold does not depend on the frame size.
 */
#include "alarm/motion_detector.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// 76032 x 255 fits easily in 64 bits; so does any sum of 8-byte lanes below.
uint64_t SumAndCopyTail(const uint8_t* frame, const uint8_t* reference, uint8_t* copy, size_t from,
                        size_t length) {
    uint64_t sum = 0;
    for (size_t i = from; i < length; ++i) {
        const uint8_t a = frame[i];
        const uint8_t b = reference[i];
        // Both bytes are promoted to int and the smaller is taken from the larger, so nothing
        // wraps: 3 against 10 adds 7.
        sum += a > b ? a - b : b - a;
        copy[i] = a;
    }
    return sum;
}

#if defined(__x86_64__)

// PSADBW sums the differences of each 8-byte half into a 64-bit lane.
uint64_t SumAndCopySse2(const uint8_t* frame, const uint8_t* reference, uint8_t* copy,
                        size_t length) {
    __m128i lanes = _mm_setzero_si128();
    size_t i = 0;
    // Unaligned loads and stores let the three pointers start at any address. One step adds at
    // most 8 x 255 = 2040 to a lane.
    for (; i + 16 <= length; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reference + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + i), x);
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(x, y));
    }
    const uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(lanes)) +
                         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
    return sum + SumAndCopyTail(frame, reference, copy, i, length);
}

// Compiled with AVX2 instructions whatever the rest of the file uses, so it may be called only
// once the processor is known to have them.
__attribute__((target("avx2"))) uint64_t SumAndCopyAvx2(const uint8_t* frame,
                                                        const uint8_t* reference, uint8_t* copy,
                                                        size_t length) {
    // Two independent sums, so that a load never waits for the addition before it.
    __m256i lanes0 = _mm256_setzero_si256();
    __m256i lanes1 = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i + 32));
        const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(reference + i));
        const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(reference + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + i), x0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + i + 32), x1);
        lanes0 = _mm256_add_epi64(lanes0, _mm256_sad_epu8(x0, y0));
        lanes1 = _mm256_add_epi64(lanes1, _mm256_sad_epu8(x1, y1));
    }
    const __m256i lanes = _mm256_add_epi64(lanes0, lanes1);
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    const uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
    // Fewer than 64 bytes are left. With length 100, i is 64 here, and the other 36 go as two
    // blocks of 16 and 4 single bytes.
    return sum + SumAndCopySse2(frame + i, reference + i, copy + i, length - i);
}

using SumAndCopyFunction = uint64_t (*)(const uint8_t*, const uint8_t*, uint8_t*, size_t);

SumAndCopyFunction ChooseSumAndCopy() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? SumAndCopyAvx2 : SumAndCopySse2;
}

#endif

}  // namespace

uint64_t SumAbsoluteDifferenceAndCopy(const uint8_t* frame, const uint8_t* reference, uint8_t* copy,
                                      size_t length) {
#if defined(__x86_64__)
    // Initialised once; threads that arrive during the first call wait for the choice.
    static const SumAndCopyFunction sumAndCopy = ChooseSumAndCopy();
    return sumAndCopy(frame, reference, copy, length);
#else
    // Plain loops that compilers vectorise well enough where there is no x86.
    return SumAndCopyTail(frame, reference, copy, 0, length);
#endif
}

// For 76032 bytes, the mean of 6.0 is reached at a sum of 456192, which already counts as motion.
bool IsMotion(uint64_t difference, size_t length) {
    return length > 0 &&
           static_cast<double>(difference) / static_cast<double>(length) >= kMotionMeanThreshold;
}
