#include "media/yuy2_converter.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OSTAVEL_WHOLE_NUMBER_PATH 1
#elif defined(__SSE2__)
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
        // Blue, green and red of each word, the fourth byte dropped (the shuffle both GCC and
        // Clang know).
        const Bytes packed = __builtin_shufflevector(pixels, pixels, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12,
                                                     13, 14, 15, 15, 15, 15);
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

#if defined(OSTAVEL_WHOLE_NUMBER_PATH)

// The fast way, where the processor has AVX2. In millionths the formulas' values are whole
// numbers (the factors have six decimals): blue is 1164383 (Y - 16) + 2017232 (U - 128)
// millionths, and so on. A channel is that sum divided by a million, rounded down, limited to
// 0..255: the same as the doubles give, since a sum that is not a whole million lies at least a
// millionth from a whole number and the doubles' rounding is far below that. Where green's sum
// is a whole million, the doubles may land just below it (six inputs of all: Y 82, U 227, V 133
// is one); those pairs take the doubles. The tests compare every input.
constexpr int32_t kLumaMillionths = 1164383;
constexpr int32_t kRedVMillionths = 1596027;
constexpr int32_t kGreenVMillionths = 812968;
constexpr int32_t kGreenUMillionths = 391762;
constexpr int32_t kBlueUMillionths = 2017232;
// x / 1000000 = x * kMillionth >> 51, rounded down, for every 0 <= x < 7e9.
constexpr uint32_t kMillionth = 2251799814u;
constexpr int kMillionthShift = 51;

// The channel's whole part, 0..543 (the limit to 255 comes with the packing).
[[gnu::target("avx2")]] inline __m256i WholePart(__m256i millionths) {
    const __m256i positive = _mm256_max_epi32(millionths, _mm256_setzero_si256());
    const __m256i factor = _mm256_set1_epi32(static_cast<int32_t>(kMillionth));
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(positive, factor), kMillionthShift);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(positive, 32), factor),
                                          kMillionthShift);
    return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
}

// One channel of eight pairs as sixteen 16-bit values, left and right pixel of each pair in
// turn: pixels 0-7 in the low 128 bits, 8-15 in the high.
[[gnu::target("avx2")]] inline __m256i Channel16(__m256i leftWhole, __m256i rightWhole) {
    return _mm256_packs_epi32(_mm256_unpacklo_epi32(leftWhole, rightWhole),
                              _mm256_unpackhi_epi32(leftWhole, rightWhole));
}

// All bits set in the lanes whose sum is a whole million above zero.
[[gnu::target("avx2")]] inline __m256i WholeMillion(__m256i millionths, __m256i whole) {
    const __m256i million = _mm256_mullo_epi32(whole, _mm256_set1_epi32(1000000));
    return _mm256_andnot_si256(_mm256_cmpeq_epi32(whole, _mm256_setzero_si256()),
                               _mm256_cmpeq_epi32(million, millionths));
}

// Eight pairs (sixteen pixels) from 32 source bytes, as 0xffRRGGBB words: pixels 0-7 in
// first, 8-15 in second. False when one of them must take the doubles.
[[gnu::target("avx2")]] inline bool SixteenPixels(const uint8_t* pairs, __m256i& first,
                                                  __m256i& second) {
    const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs));
    const __m256i byte = _mm256_set1_epi32(0xff);
    const __m256i y0 = _mm256_sub_epi32(_mm256_and_si256(word, byte), _mm256_set1_epi32(16));
    const __m256i u = _mm256_sub_epi32(_mm256_and_si256(_mm256_srli_epi32(word, 8), byte),
                                       _mm256_set1_epi32(128));
    const __m256i y1 = _mm256_sub_epi32(_mm256_and_si256(_mm256_srli_epi32(word, 16), byte),
                                        _mm256_set1_epi32(16));
    const __m256i v = _mm256_sub_epi32(_mm256_srli_epi32(word, 24), _mm256_set1_epi32(128));
    const __m256i left = _mm256_mullo_epi32(y0, _mm256_set1_epi32(kLumaMillionths));
    const __m256i right = _mm256_mullo_epi32(y1, _mm256_set1_epi32(kLumaMillionths));
    const __m256i blueU = _mm256_mullo_epi32(u, _mm256_set1_epi32(kBlueUMillionths));
    const __m256i redV = _mm256_mullo_epi32(v, _mm256_set1_epi32(kRedVMillionths));
    const __m256i greenUV =
        _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(kGreenVMillionths)),
                         _mm256_mullo_epi32(u, _mm256_set1_epi32(kGreenUMillionths)));
    const __m256i blue = Channel16(WholePart(_mm256_add_epi32(left, blueU)),
                                   WholePart(_mm256_add_epi32(right, blueU)));
    const __m256i red = Channel16(WholePart(_mm256_add_epi32(left, redV)),
                                  WholePart(_mm256_add_epi32(right, redV)));
    const __m256i greenLeft = _mm256_sub_epi32(left, greenUV);
    const __m256i greenRight = _mm256_sub_epi32(right, greenUV);
    const __m256i greenLeftWhole = WholePart(greenLeft);
    const __m256i greenRightWhole = WholePart(greenRight);
    const __m256i green = Channel16(greenLeftWhole, greenRightWhole);
    const __m256i doubtful = _mm256_or_si256(WholeMillion(greenLeft, greenLeftWhole),
                                             WholeMillion(greenRight, greenRightWhole));
    // Packing limits each value to 0..255; the fourth byte is 0xff.
    const __m256i blueGreen = _mm256_packus_epi16(blue, green);
    const __m256i redAlpha = _mm256_packus_epi16(red, _mm256_set1_epi16(255));
    const __m256i bg = _mm256_unpacklo_epi8(blueGreen, _mm256_srli_si256(blueGreen, 8));
    const __m256i ra = _mm256_unpacklo_epi8(redAlpha, _mm256_srli_si256(redAlpha, 8));
    const __m256i low = _mm256_unpacklo_epi16(bg, ra);   // pixels 0-3 and 8-11
    const __m256i high = _mm256_unpackhi_epi16(bg, ra);  // pixels 4-7 and 12-15
    first = _mm256_permute2x128_si256(low, high, 0x20);
    second = _mm256_permute2x128_si256(low, high, 0x31);
    return _mm256_testz_si256(doubtful, doubtful) != 0;
}

// Returns how many pairs were converted (a multiple of eight); the rest is the caller's.
[[gnu::target("avx2")]] size_t WholeNumberPairsToXrgb32(uint32_t* out, const uint8_t* in,
                                                        size_t pairs) {
    size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        __m256i first, second;
        if (!SixteenPixels(in + i * 4, first, second)) {
            PairsToXrgb32(out + i * 2, in + i * 4, 8);
            continue;
        }
        auto* at = reinterpret_cast<__m256i*>(out + i * 2);
        _mm256_storeu_si256(at, first);
        _mm256_storeu_si256(at + 1, second);
    }
    return i;
}

[[gnu::target("avx2")]] size_t WholeNumberPairsToBgr(uint8_t* out, const uint8_t* in,
                                                     size_t pairs) {
    size_t i = 0;
    // Blue, green and red of each word of a 128-bit half, the fourth byte dropped.
    const __m256i drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    for (; i + 8 <= pairs; i += 8) {
        __m256i halves[2];
        if (!SixteenPixels(in + i * 4, halves[0], halves[1])) {
            PairsToBgr(out, in + i * 4, 8);
            out += 48;
            continue;
        }
        for (const __m256i& half : halves) {
            alignas(32) uint8_t packed[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(packed), _mm256_shuffle_epi8(half, drop));
            std::memcpy(out, packed, 12);
            std::memcpy(out + 12, packed + 16, 12);
            out += 24;
        }
    }
    return i;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

#else

bool HasAvx2() {
    return false;
}

size_t WholeNumberPairsToXrgb32(uint32_t*, const uint8_t*, size_t) {
    return 0;
}

size_t WholeNumberPairsToBgr(uint8_t*, const uint8_t*, size_t) {
    return 0;
}

#endif

bool Usable(const void* destination, const uint8_t* source, int width, int height) {
    return destination != nullptr && source != nullptr && width > 0 && height > 0 && width % 2 == 0;
}

size_t PairCount(int width, int height) {
    return static_cast<size_t>(width / 2) * static_cast<size_t>(height);
}

// The whole-number way for as many pairs as it takes, the plain one for the rest. Out is the
// destination's element type, of which each pair takes outPerPair.
template <typename Out, typename Fast, typename Plain>
void Convert(Out* destination, const uint8_t* source, int width, int height, size_t outPerPair,
             Fast fast, Plain plain) {
    if (!Usable(destination, source, width, height)) {
        return;
    }
    const size_t pairs = PairCount(width, height);
    const size_t done = HasAvx2() ? fast(destination, source, pairs) : 0;
    plain(destination + done * outPerPair, source + done * 4, pairs - done);
}

}  // namespace

void Yuy2ToBgr(uint8_t* destination, const uint8_t* source, int width, int height) {
    Convert(destination, source, width, height, 6, WholeNumberPairsToBgr, PairsToBgr);
}

void Yuy2ToXrgb32(uint32_t* destination, const uint8_t* source, int width, int height) {
    Convert(destination, source, width, height, 2, WholeNumberPairsToXrgb32, PairsToXrgb32);
}
