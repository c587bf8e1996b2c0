// Cost of one viewer picture: conversion and H.264 encoding of a 176 x 144 camera frame, and
// what the result weighs on the relay link (1024-byte VidPacket chunks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "media/h264_encoder.h"
#include "platform/frame_format.h"

namespace {

constexpr int kChunkBytes = 1024;
constexpr int kSequenceLength = 100;  // two groups of pictures

using Frame = std::vector<uint8_t>;

// A linear congruential step that relies on unsigned wraparound. The top byte is returned because
// the low bits of such a generator repeat with short periods. The callers start from fixed seeds,
// so each run builds the same frames.
uint32_t NextRandom(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
}

// A room-like scene: a textured background with sensor noise, and a square that walks
// across it. Luma and chroma both change, as in a real camera picture.
struct Scene {
    // Yields 60 to 196: a ramp of 0 to 96 plus 40 on every other 16-pixel tile. With noise of 3
    // and the BGR offsets of 20 this stays within 37 to 219, so the clamps in the callers do not
    // flatten the texture.
    int Background(int x, int y) const {
        return 60 + ((x * 5 + y * 3) % 97) + ((x / 16 + y / 16) % 2) * 40;
    }
    bool InSquare(int number, int x, int y) const {
        // The remainders keep the 40-pixel square inside the picture: left stays below 136 and top
        // between 30 and 103. At frame 22 left is 132; at frame 23, 138 % 136 puts it back at 2.
        const int left = (number * 6) % (kFrameWidth - 40);
        const int top = 30 + (number * 2) % (kFrameHeight - 70);
        return x >= left && x < left + 40 && y >= top && y < top + 40;
    }
};

std::vector<Frame> BgrSequence() {
    std::vector<Frame> frames;
    uint32_t seed = 7;
    const Scene scene;
    for (int n = 0; n < kSequenceLength; ++n) {
        Frame frame(kFrameBgrBytes);
        for (int y = 0; y < kFrameHeight; ++y) {
            // Scene row 0 lands in the last stored row, at byte 143 * 528 = 75504.
            uint8_t* row = &frame[size_t(kFrameHeight - 1 - y) * kFrameWidth * 3];  // bottom-up
            for (int x = 0; x < kFrameWidth; ++x) {
                // Noise of -3 to 3, cast to int before the subtraction so that it is done in
                // signed arithmetic. It is drawn for pixels inside the square too, so the random
                // sequence does not depend on where the square is.
                const int noise = int(NextRandom(seed) % 7) - 3;
                const int base = scene.Background(x, y) + noise;
                uint8_t* p = row + ptrdiff_t{x} * 3;
                if (scene.InSquare(n, x, y)) {
                    p[0] = 40;
                    p[1] = uint8_t(std::clamp(base / 2 + 60, 0, 255));
                    p[2] = 220;
                } else {
                    p[0] = uint8_t(std::clamp(base + 20, 0, 255));
                    p[1] = uint8_t(std::clamp(base, 0, 255));
                    p[2] = uint8_t(std::clamp(base - 20, 0, 255));
                }
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<Frame> Yuy2Sequence() {
    std::vector<Frame> frames;
    uint32_t seed = 11;
    const Scene scene;
    for (int n = 0; n < kSequenceLength; ++n) {
        Frame frame(kFrameYuy2Bytes);
        for (int y = 0; y < kFrameHeight; ++y) {
            for (int x = 0; x < kFrameWidth; x += 2) {
                uint8_t* p = &frame[size_t(y * kFrameWidth + x) * 2];
                // One test serves both pixels of the pair: left is always even and the square is
                // 40 wide, so its edges never split a pair.
                const bool square = scene.InSquare(n, x, y);
                for (int i = 0; i < 2; ++i) {
                    const int noise = int(NextRandom(seed) % 7) - 3;
                    // Luma sits at bytes 0 and 2 of the four-byte group, with the pair's shared
                    // chroma at 1 and 3.
                    p[ptrdiff_t{i} * 2] = uint8_t(std::clamp(
                        square ? 110 + noise : scene.Background(x + i, y) + noise, 16, 235));
                }
                p[1] = square ? 90 : 128 + (x % 32) / 4;
                p[3] = square ? 200 : 128 - (y % 32) / 4;
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// One encoder lives through the whole run, so later pictures can be predicted from earlier ones.
// The first picture is counted apart, since it has none before it and would distort the later
// average.
void Run(benchmark::State& state, EncoderInput format, const std::vector<Frame>& frames) {
    H264Encoder encoder(format, true);
    if (!encoder.IsReady()) {
        state.SkipWithError("no H.264 encoder");
        return;
    }
    int64_t pictures = 0, laterBytes = 0, chunks = 0, errors = 0;
    int firstBytes = 0, largestLater = 0;
    for (auto _ : state) {
        int length = 0;
        const uint8_t* bytes = encoder.Encode(frames[pictures % frames.size()].data(), length);
        benchmark::DoNotOptimize(bytes);
        if (length < 0) {
            ++errors;
        } else {
            if (pictures == 0) {
                firstBytes = length;
            } else {
                laterBytes += length;
                largestLater = std::max(largestLater, length);
            }
            // An empty picture still goes out as one lone chunk.
            chunks += std::max(1, (length + kChunkBytes - 1) / kChunkBytes);
        }
        ++pictures;
    }
    // A single failed picture voids the run, and returning here keeps figures from a broken stream
    // out of the report.
    if (errors > 0) {
        state.SkipWithError("the encoder reported an error");
        return;
    }
    state.counters["first_bytes"] = firstBytes;
    state.counters["later_bytes_avg"] =
        pictures > 1 ? double(laterBytes) / double(pictures - 1) : 0.0;
    state.counters["later_bytes_max"] = largestLater;
    state.counters["chunks_per_picture"] = double(chunks) / double(pictures);
}

void BM_EncodeBgr24(benchmark::State& state) {
    // Static, so the frames are built once, before the timed loop, and reused if the library calls
    // the function again.
    static const std::vector<Frame> frames = BgrSequence();
    Run(state, EncoderInput::Bgr24, frames);
}

void BM_EncodeYuy2(benchmark::State& state) {
    static const std::vector<Frame> frames = Yuy2Sequence();
    Run(state, EncoderInput::Yuy2, frames);
}

// What a new viewer costs before the first picture: opening the codec plus one encode.
void BM_NewViewerFirstPicture(benchmark::State& state) {
    static const std::vector<Frame> frames = BgrSequence();
    int length = 0;
    for (auto _ : state) {
        // Declared inside the loop so that each pass starts a fresh stream; closing the encoder is
        // therefore timed as well.
        H264Encoder encoder(EncoderInput::Bgr24, true);
        benchmark::DoNotOptimize(encoder.Encode(frames[0].data(), length));
    }
    state.counters["first_bytes"] = length;
    const int chunks = (length + kChunkBytes - 1) / kChunkBytes;
    state.counters["first_chunks"] = chunks;
}

}  // namespace

// The fixed count replays the 100 frames exactly ten times, so the size counters average over the
// same pictures however fast the machine is.
BENCHMARK(BM_EncodeBgr24)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeYuy2)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewViewerFirstPicture)->Unit(benchmark::kMillisecond);
