#include "capture/picture_watch.h"

#include <algorithm>
#include <cstring>

#include "platform/frame_format.h"

// Not filled in advance: only the bytes of a frame copied in are ever read.
PictureWatch::PictureWatch()
    : previous_(std::make_unique_for_overwrite<uint8_t[]>(kFrameBgrBytes)) {}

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

PictureState PictureWatch::Observe(const uint8_t* frame, uint32_t length, bool yuy2,
                                   int64_t nowUs) {
    const uint32_t used = std::min<uint32_t>(length, kFrameBgrBytes);
    // A live camera differs in its first bytes already, so the comparison is short then.
    const bool unchanged = unchangedSinceUs_ >= 0 && used == previousLength_ &&
                           std::memcmp(frame, previous_.get(), used) == 0;
    if (!unchanged) {
        std::memcpy(previous_.get(), frame, used);
        previousLength_ = used;
        unchangedSinceUs_ = nowUs;
    }
    if (MeanBrightness(frame, used, yuy2) < kDarkPictureLevel) {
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
