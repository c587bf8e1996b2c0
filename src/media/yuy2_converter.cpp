#include "media/yuy2_converter.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// x86-64 builds carry a second, AVX2 copy of the loops, picked once at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define OSTAVEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OSTAVEL_VECTOR_CLONES
#endif

namespace {

// The products of the factors with every byte value, computed once. The sums below add the
// same doubles in the same order as the formulas (no multiplication is left that a compiler
// could fuse with an addition), so the results are bit for bit theirs.
struct Bt601Tables {
    double luma[256] = {};
    double redV[256] = {};
    double greenV[256] = {};
    double greenU[256] = {};
    double blueU[256] = {};
    constexpr Bt601Tables() {
        for (int i = 0; i < 256; ++i) {
            luma[i] = 1.164383 * (i - 16);
            redV[i] = 1.596027 * (i - 128);
            greenV[i] = 0.812968 * (i - 128);
            greenU[i] = 0.391762 * (i - 128);
            blueU[i] = 2.017232 * (i - 128);
        }
    }
};

constexpr Bt601Tables bt601;

using Doubles = double __attribute__((vector_size(32)));
using Ints = int32_t __attribute__((vector_size(16)));
using Words = uint32_t __attribute__((vector_size(16)));
using Bytes = uint8_t __attribute__((vector_size(16)));

// Toward zero first (the conversion truncates), then into 0..255: 254.9999 stays 254.
inline Ints TruncateAndClamp(Doubles value) {
    Ints whole = __builtin_convertvector(value, Ints);
    const Ints low = {0, 0, 0, 0};
    const Ints high = {255, 255, 255, 255};
    whole = whole < low ? low : whole;
    return whole > high ? high : whole;
}

// Two pairs (four pixels) from 8 source bytes, as 0xffRRGGBB words.
inline Words FourPixels(const uint8_t* pairs) {
    const uint8_t u0 = pairs[1], v0 = pairs[3], u1 = pairs[5], v1 = pairs[7];
    const Doubles y = {bt601.luma[pairs[0]], bt601.luma[pairs[2]], bt601.luma[pairs[4]],
                       bt601.luma[pairs[6]]};
    const Doubles blueU = {bt601.blueU[u0], bt601.blueU[u0], bt601.blueU[u1], bt601.blueU[u1]};
    const Doubles greenV = {bt601.greenV[v0], bt601.greenV[v0], bt601.greenV[v1], bt601.greenV[v1]};
    const Doubles greenU = {bt601.greenU[u0], bt601.greenU[u0], bt601.greenU[u1], bt601.greenU[u1]};
    const Doubles redV = {bt601.redV[v0], bt601.redV[v0], bt601.redV[v1], bt601.redV[v1]};
    const Words blue = reinterpret_cast<Words>(TruncateAndClamp(y + blueU));
    const Words green = reinterpret_cast<Words>(TruncateAndClamp(y - greenV - greenU));
    const Words red = reinterpret_cast<Words>(TruncateAndClamp(y + redV));
    return 0xff000000u | (red << 16) | (green << 8) | blue;
}

inline uint8_t Channel(double value) {
    const int whole = static_cast<int>(value);
    return static_cast<uint8_t>(whole < 0 ? 0 : (whole > 255 ? 255 : whole));
}

// One pair the plain way, for an odd number of pairs at the end.
inline uint32_t PixelWord(uint8_t luma, uint8_t u, uint8_t v) {
    const double y = bt601.luma[luma];
    const uint32_t blue = Channel(y + bt601.blueU[u]);
    const uint32_t green = Channel(y - bt601.greenV[v] - bt601.greenU[u]);
    const uint32_t red = Channel(y + bt601.redV[v]);
    return 0xff000000u | (red << 16) | (green << 8) | blue;
}

OSTAVEL_VECTOR_CLONES
void PairsToXrgb32(uint32_t* out, const uint8_t* in, size_t pairs) {
    size_t i = 0;
#if defined(__SSE2__)
    // The preview's picture is read next by the X server, not by us: written past the cache,
    // its lines need not be fetched first (from the server's core, which read them last).
    if (reinterpret_cast<uintptr_t>(out) % 16 == 0) {
        for (; i + 2 <= pairs; i += 2) {
            const Words pixels = FourPixels(in + i * 4);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i * 2),
                             reinterpret_cast<__m128i>(pixels));
        }
        _mm_sfence();
    }
#endif
    for (; i + 2 <= pairs; i += 2) {
        const Words pixels = FourPixels(in + i * 4);
        std::memcpy(out + i * 2, &pixels, sizeof pixels);
    }
    if (i < pairs) {
        const uint8_t* pair = in + i * 4;
        out[i * 2] = PixelWord(pair[0], pair[1], pair[3]);
        out[i * 2 + 1] = PixelWord(pair[2], pair[1], pair[3]);
    }
}

OSTAVEL_VECTOR_CLONES
void PairsToBgr(uint8_t* out, const uint8_t* in, size_t pairs) {
    size_t i = 0;
    for (; i + 2 <= pairs; i += 2) {
        const Bytes pixels = reinterpret_cast<Bytes>(FourPixels(in + i * 4));
        // Blue, green and red of each word, the fourth byte dropped.
        const Bytes packed = __builtin_shuffle(
            pixels, Bytes{0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15});
        std::memcpy(out + i * 6, &packed, 12);
    }
    if (i < pairs) {
        const uint8_t* pair = in + i * 4;
        const uint32_t words[2] = {PixelWord(pair[0], pair[1], pair[3]),
                                   PixelWord(pair[2], pair[1], pair[3])};
        uint8_t* pixel = out + i * 6;
        for (uint32_t word : words) {
            pixel[0] = static_cast<uint8_t>(word);
            pixel[1] = static_cast<uint8_t>(word >> 8);
            pixel[2] = static_cast<uint8_t>(word >> 16);
            pixel += 3;
        }
    }
}

bool Usable(const void* destination, const uint8_t* source, int width, int height) {
    return destination != nullptr && source != nullptr && width > 0 && height > 0 && width % 2 == 0;
}

size_t PairCount(int width, int height) {
    return static_cast<size_t>(width / 2) * static_cast<size_t>(height);
}

}  // namespace

void Yuy2ToBgr(uint8_t* destination, const uint8_t* source, int width, int height) {
    if (Usable(destination, source, width, height)) {
        PairsToBgr(destination, source, PairCount(width, height));
    }
}

void Yuy2ToXrgb32(uint32_t* destination, const uint8_t* source, int width, int height) {
    if (Usable(destination, source, width, height)) {
        PairsToXrgb32(destination, source, PairCount(width, height));
    }
}
