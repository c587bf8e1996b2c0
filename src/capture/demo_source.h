#pragma once

#include <memory>
#include <vector>

#include "capture/frame_source.h"

// A made-up room in YUY2, top-down: a gradient wall, a slowly swinging pendulum and a little
// sensor noise, so that neighbouring frames differ by far less than the alarm threshold.
// Now and then a person steps in front of the camera or leaves again, a sudden change that
// raises an alarm; the first comes soon after start so that a new user sees one. The scene
// runs on its own clock of five steps a second, whatever the size and rate it is drawn at.
// The empty room and the noise are made once; a frame is the room with its noise, the
// pendulum and the person drawn over it.
class DemoScene {
  public:
    static constexpr uint64_t kFirstChangeFrame = 50;  // ten seconds in
    static constexpr uint64_t kChangePeriodFrames = 150;

    // A scene of width x height (even sides, at least 2 x 2) drawn at `rate` frames a second.
    explicit DemoScene(int width = kFrameWidth, int height = kFrameHeight, int rate = 5);

    // True when frame index of a scene drawn at `rate` frames a second shows the scene
    // changed against index - 1.
    static bool IsChangeFrame(uint64_t index, int rate = 5);
    // Draws frame index (Width() x Height() YUY2) into out.
    void Render(uint64_t index, uint8_t* out) const;
    int Width() const { return width_; }
    int Height() const { return height_; }
    uint32_t FrameBytes() const { return static_cast<uint32_t>(width_ * height_ * 2); }

  private:
    int width_;
    int height_;
    int rate_;
    // Each column and row in sixteenths of the 176 x 144 the scene is laid out on.
    std::vector<int> sceneX_;
    std::vector<int> sceneY_;
    std::vector<uint8_t> room_;  // the empty room, YUY2
    // 0..4 for each luma sample (at its place in a frame's bytes), and more for the offset a
    // frame's noise starts at.
    std::vector<uint8_t> noise_;
};

class DemoFrameSource : public FrameSource {
  public:
    // Frames of width x height (even sides), rate a second.
    DemoFrameSource(std::shared_ptr<CaptureClock> clock, int width = kFrameWidth,
                    int height = kFrameHeight, int rate = 5);

    const SourceFormat& Format() const override { return format_; }
    std::string Description() const override;
    bool BeginStreaming() override { return true; }
    StreamEnd Run(std::stop_token stop, const FrameCallback& deliver) override;
    void EndStreaming() override {}

  private:
    std::shared_ptr<CaptureClock> clock_;
    int rate_;
    DemoScene scene_;
    SourceFormat format_;
    std::vector<uint8_t> frame_;
    uint64_t frameIndex_ = 0;
};
