#include "capture/picture_watch.h"

#include <array>
#include <bit>
#include <cstring>

void PictureWatch::Reset() {
    previousLength_ = 0;
    unchangedSinceUs_ = -1;
    darkSinceUs_ = -1;
}

int MeanBrightness(const uint8_t* frame, uint32_t length, bool yuy2) {
    uint64_t sum = 0;
    uint64_t samples = 0;
    if (yuy2) {
        // Y0 U Y1 V: a luma byte every other byte; every fourth pixel is enough for a mean.
        for (uint32_t i = 0; i < length; i += 8) {
            sum += frame[i];
            ++samples;
        }
    } else {
        for (uint32_t i = 0; i + 2 < length; i += 12) {
            // BT.601 weights of blue, green and red, in 256ths.
            sum += (29u * frame[i] + 150u * frame[i + 1] + 77u * frame[i + 2]) >> 8;
            ++samples;
        }
    }
    return samples == 0 ? 0 : static_cast<int>(sum / samples);
}

namespace {

// Independent lanes, so that the multiplications of neighbouring words overlap.
constexpr int kLanes = 4;
// A whole number of words, of YUY2 samples (8 bytes) and of BGR samples (12 bytes); both
// frame sizes are whole blocks.
constexpr uint32_t kBlockBytes = 96;
constexpr uint32_t kBlockWords = kBlockBytes / 8;
static_assert(kBlockWords % kLanes == 0);

constexpr uint64_t kOddMultiplier = 0x9e3779b97f4a7c15u;

// A bijection of the lane for every word, and of the word for every lane: one changed word
// always leaves a different lane, and the rounds after it keep it different.
inline uint64_t MixWord(uint64_t lane, uint64_t word) {
    return std::rotl((lane ^ word) * kOddMultiplier, 31);
}

// A bijection that spreads every bit over the whole word.
inline uint64_t Avalanche(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdu;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53u;
    value ^= value >> 33;
    return value;
}

inline uint64_t LoadWord(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

inline uint32_t BgrLuma(const uint8_t* pixel) {
    // BT.601 weights of blue, green and red, in 256ths.
    return (29u * pixel[0] + 150u * pixel[1] + 77u * pixel[2]) >> 8;
}

template <bool kYuy2>
FrameDigest Digest(const uint8_t* frame, uint32_t length) {
    std::array<uint64_t, kLanes> lanes;
    for (int i = 0; i < kLanes; ++i) {
        lanes[i] = kOddMultiplier * static_cast<uint64_t>(i + 1);
    }
    uint64_t sum = 0;
    const uint32_t wholeBlocks = length / kBlockBytes * kBlockBytes;
    for (uint32_t at = 0; at < wholeBlocks; at += kBlockBytes) {
        const uint8_t* block = frame + at;
        // Unrolled, so that the lanes stay in registers.
#pragma GCC unroll 12
        for (uint32_t word = 0; word < kBlockWords; word += kLanes) {
#pragma GCC unroll 4
            for (int lane = 0; lane < kLanes; ++lane) {
                lanes[lane] = MixWord(lanes[lane], LoadWord(block + size_t{word + lane} * 8));
            }
        }
        // The same samples as MeanBrightness, from bytes just loaded.
        if constexpr (kYuy2) {
#pragma GCC unroll 12
            for (uint32_t i = 0; i < kBlockBytes; i += 8) {
                sum += block[i];
            }
        } else {
#pragma GCC unroll 8
            for (uint32_t i = 0; i < kBlockBytes; i += 12) {
                sum += BgrLuma(block + i);
            }
        }
    }
    uint64_t samples = kYuy2 ? wholeBlocks / 8 : wholeBlocks / 12;
    // What is left after the whole blocks: its words round the lanes, the last part word padded
    // with zeros (the length tells such frames apart).
    int lane = 0;
    uint32_t at = wholeBlocks;
    for (; at + 8 <= length; at += 8) {
        lanes[lane] = MixWord(lanes[lane], LoadWord(frame + at));
        lane = (lane + 1) % kLanes;
    }
    if (at < length) {
        uint64_t word = 0;
        std::memcpy(&word, frame + at, length - at);
        lanes[lane] = MixWord(lanes[lane], word);
    }
    if constexpr (kYuy2) {
        for (uint32_t i = wholeBlocks; i < length; i += 8) {
            sum += frame[i];
            ++samples;
        }
    } else {
        for (uint32_t i = wholeBlocks; i + 2 < length; i += 12) {
            sum += BgrLuma(frame + i);
            ++samples;
        }
    }
    uint64_t fingerprint = Avalanche(length);
    for (const uint64_t value : lanes) {
        fingerprint = Avalanche(fingerprint ^ Avalanche(value));
    }
    return {fingerprint, samples == 0 ? 0 : static_cast<int>(sum / samples)};
}

}  // namespace

FrameDigest DigestFrame(const uint8_t* frame, uint32_t length, bool yuy2) {
    return yuy2 ? Digest<true>(frame, length) : Digest<false>(frame, length);
}

PictureState PictureWatch::Observe(const uint8_t* frame, uint32_t length, bool yuy2,
                                   int64_t nowUs) {
    const FrameDigest digest = DigestFrame(frame, length, yuy2);
    const bool unchanged = unchangedSinceUs_ >= 0 && length == previousLength_ &&
                           digest.fingerprint == previousFingerprint_;
    if (!unchanged) {
        previousFingerprint_ = digest.fingerprint;
        previousLength_ = length;
        unchangedSinceUs_ = nowUs;
    }
    if (digest.meanBrightness < kDarkPictureLevel) {
        if (darkSinceUs_ < 0) {
            darkSinceUs_ = nowUs;
        }
    } else {
        darkSinceUs_ = -1;
    }
    if (nowUs - unchangedSinceUs_ >= kStillPictureLimitUs) {
        return PictureState::Frozen;
    }
    if (darkSinceUs_ >= 0 && nowUs - darkSinceUs_ >= kStillPictureLimitUs) {
        return PictureState::Dark;
    }
    return PictureState::Live;
}
