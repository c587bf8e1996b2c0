#pragma once

#include <memory>

#include "capture/frame_source.h"

// A made-up room in YUY2, top-down: a gradient wall, a slowly swinging pendulum and a little
// sensor noise, so that neighbouring frames differ by far less than the alarm threshold.
// Now and then a person steps in front of the camera or leaves again, a sudden change that
// raises an alarm; the first comes soon after start so that a new user sees one.
class DemoScene {
  public:
    static constexpr uint64_t kFirstChangeFrame = 50;  // ten seconds in
    static constexpr uint64_t kChangePeriodFrames = 150;

    // True when frame index shows the scene changed against index - 1.
    static bool IsChangeFrame(uint64_t index);
    // Draws frame index (kFrameYuy2Bytes) into out.
    static void Render(uint64_t index, uint8_t* out);
};

class DemoFrameSource : public FrameSource {
  public:
    explicit DemoFrameSource(std::shared_ptr<CaptureClock> clock);

    const FrameHeader& Header() const override { return frameHeader_; }
    std::string Description() const override;
    bool BeginStreaming() override { return true; }
    StreamEnd Run(std::stop_token stop, const FrameCallback& deliver) override;
    void EndStreaming() override {}

  private:
    std::shared_ptr<CaptureClock> clock_;
    FrameHeader frameHeader_;
    std::unique_ptr<uint8_t[]> frame_;
    uint64_t frameIndex_ = 0;
};
