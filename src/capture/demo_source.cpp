#include "capture/demo_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace {

// The scene is laid out on 176 x 144 and drawn in sixteenths of its pixels.
constexpr int kSceneWidth = 176;
constexpr int kSceneHeight = 144;
constexpr int kSub = 16;
constexpr double kPendulumPeriodSeconds = 10.0;
constexpr int kPendulumRadius = 6;
constexpr int kSceneRate = 5;
constexpr uint8_t kRoomU = 118;
constexpr uint8_t kRoomV = 138;
// How far a frame's noise may start into the table: frames differ by where theirs starts.
constexpr size_t kNoiseOffsets = 65521;

uint8_t Clamp(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

uint64_t SceneStep(uint64_t index, int rate) {
    return index * kSceneRate / static_cast<uint64_t>(std::max(1, rate));
}

bool PersonPresent(uint64_t step) {
    if (step < DemoScene::kFirstChangeFrame) {
        return false;
    }
    const uint64_t changes =
        (step - DemoScene::kFirstChangeFrame) / DemoScene::kChangePeriodFrames + 1;
    return changes % 2 == 1;
}

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

DemoScene::DemoScene(int width, int height, int rate)
    : width_(std::max(2, width & ~1)), height_(std::max(2, height & ~1)), rate_(std::max(1, rate)) {
    sceneX_.resize(static_cast<size_t>(width_));
    for (int x = 0; x < width_; ++x) {
        sceneX_[static_cast<size_t>(x)] = x * kSceneWidth * kSub / width_;
    }
    sceneY_.resize(static_cast<size_t>(height_));
    for (int y = 0; y < height_; ++y) {
        sceneY_[static_cast<size_t>(y)] = y * kSceneHeight * kSub / height_;
    }
    // Warm wall above, darker floor below.
    room_.resize(FrameBytes());
    for (int y = 0; y < height_; ++y) {
        const int sceneY = sceneY_[static_cast<size_t>(y)];
        uint8_t* row = room_.data() + static_cast<size_t>(y) * width_ * 2;
        for (int x = 0; x < width_; ++x) {
            const int sceneX = sceneX_[static_cast<size_t>(x)];
            const int level = sceneY < 100 * kSub ? 80 + sceneX / (3 * kSub) + sceneY / (4 * kSub)
                                                  : 50 + sceneX / (6 * kSub);
            // Kept 2 darker: the noise is added as 0..4. The room's levels (50 to 163)
            // never reach either end.
            const auto at = static_cast<size_t>(x) * 2;
            row[at] = static_cast<uint8_t>(level - 2);
            row[at + 1] = x % 2 == 0 ? kRoomU : kRoomV;
        }
    }
    // Sensor noise of -2..2 (stored as 0..4), the same for the same frame and pixel, laid out
    // as the frame's bytes are (nothing on the colour bytes): a frame is the sum of two rows
    // of bytes.
    noise_.assign((static_cast<size_t>(width_) * height_ + kNoiseOffsets) * 2, 0);
    uint64_t word = 0;
    for (size_t i = 0; i < noise_.size() / 2; ++i) {
        if (i % 8 == 0) {
            word = Mix(i);
        }
        noise_[2 * i] = static_cast<uint8_t>(((word & 0xFF) * 5) >> 8);
        word >>= 8;
    }
}

bool DemoScene::IsChangeFrame(uint64_t index, int rate) {
    return index > 0 &&
           PersonPresent(SceneStep(index, rate)) != PersonPresent(SceneStep(index - 1, rate));
}

void DemoScene::Render(uint64_t index, uint8_t* out) const {
    if (out == nullptr) {
        return;
    }
    const uint8_t* noise = noise_.data() + Mix(index ^ 0xD1B54A32D192ED03ULL) % kNoiseOffsets * 2;
    // The room with its noise, eight bytes an addition: no byte's sum reaches 256, so none
    // carries into the next.
    const size_t bytes = room_.size();
    size_t at = 0;
    for (; at + 8 <= bytes; at += 8) {
        uint64_t room = 0;
        uint64_t grain = 0;
        std::memcpy(&room, room_.data() + at, 8);
        std::memcpy(&grain, noise + at, 8);
        room += grain;
        std::memcpy(out + at, &room, 8);
    }
    for (; at < bytes; ++at) {
        out[at] = static_cast<uint8_t>(room_[at] + noise[at]);
    }
    // The pendulum over the person, the person over the room.
    const double seconds = static_cast<double>(index) / rate_;
    const double phase = 2.0 * std::numbers::pi * std::fmod(seconds, kPendulumPeriodSeconds) /
                         kPendulumPeriodSeconds;
    const int bobX = (88 * kSub) + static_cast<int>(std::lround(40.0 * kSub * std::sin(phase)));
    const int bobY = 24 * kSub;
    const int bobReach = kPendulumRadius * kSub;
    const bool person = PersonPresent(SceneStep(index, rate_));
    // The columns whose scene x lies in [low, high): found once a row, not looked at per pixel.
    auto columns = [&](int low, int high) {
        const auto first = std::lower_bound(sceneX_.begin(), sceneX_.end(), low);
        const auto last = std::lower_bound(first, sceneX_.end(), high);
        return std::pair<int, int>(static_cast<int>(first - sceneX_.begin()),
                                   static_cast<int>(last - sceneX_.begin()));
    };
    for (int y = 0; y < height_; ++y) {
        const int sceneY = sceneY_[static_cast<size_t>(y)];
        uint8_t* row = out + static_cast<size_t>(y) * width_ * 2;
        const uint8_t* rowNoise = noise + static_cast<size_t>(y) * width_ * 2;
        auto paint = [&](std::pair<int, int> span, int level, bool coloured) {
            for (int x = span.first; x < span.second; ++x) {
                const auto luma = static_cast<size_t>(x) * 2;
                row[luma] = Clamp(level + rowNoise[luma] - 2);
                if (coloured) {
                    // The person's colour goes to the pair the pixel is in.
                    const int pair = x & ~1;
                    row[pair * 2 + 1] = 160;
                    row[pair * 2 + 3] = 104;
                }
            }
        };
        if (person) {
            // The body, and above it the head (a circle of 16 around 90, 34).
            if (sceneY >= 50 * kSub) {
                paint(columns(58 * kSub, 122 * kSub), 28, true);
            } else if (const int dy = sceneY - 34 * kSub; dy * dy <= 16 * 16 * kSub * kSub) {
                const int reach = static_cast<int>(std::sqrt(16.0 * 16 * kSub * kSub - dy * dy));
                paint(columns(90 * kSub - reach, 90 * kSub + reach + 1), 28, true);
            }
        }
        if (const int dy = sceneY - bobY; dy * dy <= bobReach * bobReach) {
            const int reach = static_cast<int>(std::sqrt(1.0 * bobReach * bobReach - dy * dy));
            paint(columns(bobX - reach, bobX + reach + 1), 215, false);
        }
    }
}

DemoFrameSource::DemoFrameSource(std::shared_ptr<CaptureClock> clock, int width, int height,
                                 int rate)
    : clock_(std::move(clock)), rate_(std::max(1, rate)), scene_(width, height, rate_) {
    format_.encoding = SourceEncoding::Yuy2;
    format_.width = scene_.Width();
    format_.height = scene_.Height();
    format_.stride = scene_.Width() * 2;
    frame_.resize(scene_.FrameBytes());
}

std::string DemoFrameSource::Description() const {
    return "demo scene: YUY2 " + std::to_string(format_.width) + "x" +
           std::to_string(format_.height) + " at " + std::to_string(rate_) + "/s, generated";
}

StreamEnd DemoFrameSource::Run(std::stop_token stop, const FrameCallback& deliver) {
    RunPaced(*clock_, stop, FrameIntervalUs(rate_), [&] {
        scene_.Render(frameIndex_++, frame_.data());
        deliver(frame_.data(), scene_.FrameBytes());
        return true;
    });
    return {};
}
