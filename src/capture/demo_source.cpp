#include "capture/demo_source.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace {

constexpr int kPendulumPeriodFrames = 50;
constexpr int kPendulumRadius = 6;

uint8_t Clamp(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Sensor noise of -2..2, the same for the same frame and pixel.
int Noise(uint64_t index, uint32_t pixel) {
    uint64_t x = index * 0x9E3779B97F4A7C15ULL + pixel * 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 29;
    return static_cast<int>(x % 5) - 2;
}

bool PersonPresent(uint64_t index) {
    if (index < DemoScene::kFirstChangeFrame) {
        return false;
    }
    const uint64_t changes =
        (index - DemoScene::kFirstChangeFrame) / DemoScene::kChangePeriodFrames + 1;
    return changes % 2 == 1;
}

bool InPerson(int x, int y) {
    const int headX = x - 90;
    const int headY = y - 34;
    if (headX * headX + headY * headY <= 16 * 16) {
        return true;
    }
    return y >= 50 && x >= 58 && x < 122;
}

}  // namespace

bool DemoScene::IsChangeFrame(uint64_t index) {
    return index >= kFirstChangeFrame && (index - kFirstChangeFrame) % kChangePeriodFrames == 0;
}

void DemoScene::Render(uint64_t index, uint8_t* out) {
    const double phase = 2.0 * std::numbers::pi *
                         static_cast<double>(index % kPendulumPeriodFrames) / kPendulumPeriodFrames;
    const int bobX = 88 + static_cast<int>(std::lround(40.0 * std::sin(phase)));
    const int bobY = 24;
    const bool person = PersonPresent(index);
    for (int y = 0; y < kFrameHeight; ++y) {
        uint8_t* row = out + static_cast<ptrdiff_t>(y) * kFrameWidth * 2;
        for (int x = 0; x < kFrameWidth; x += 2) {
            int luma[2];
            int u = 118;
            int v = 138;
            for (int k = 0; k < 2; ++k) {
                const int px = x + k;
                // Warm wall above, darker floor below.
                int level = y < 100 ? 80 + px / 3 + y / 4 : 50 + px / 6;
                const int dx = px - bobX;
                const int dy = y - bobY;
                if (dx * dx + dy * dy <= kPendulumRadius * kPendulumRadius) {
                    level = 215;
                } else if (person && InPerson(px, y)) {
                    level = 28;
                    u = 160;
                    v = 104;
                }
                luma[k] = level + Noise(index, static_cast<uint32_t>(y * kFrameWidth + px));
            }
            row[x * 2 + 0] = Clamp(luma[0]);
            row[x * 2 + 1] = Clamp(u);
            row[x * 2 + 2] = Clamp(luma[1]);
            row[x * 2 + 3] = Clamp(v);
        }
    }
}

DemoFrameSource::DemoFrameSource(std::shared_ptr<CaptureClock> clock)
    : clock_(std::move(clock)),
      frameHeader_(FrameHeader::Yuy2()),
      frame_(std::make_unique<uint8_t[]>(kFrameYuy2Bytes)) {}

std::string DemoFrameSource::Description() const {
    return "demo scene: YUY2 176x144, generated";
}

StreamEnd DemoFrameSource::Run(std::stop_token stop, const FrameCallback& deliver) {
    RunPaced(*clock_, stop, [&] {
        DemoScene::Render(frameIndex_++, frame_.get());
        deliver(frame_.get(), kFrameYuy2Bytes);
        return true;
    });
    return {};
}
