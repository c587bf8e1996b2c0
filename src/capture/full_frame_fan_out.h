// Hands every full frame to several sinks (the preview, the HD encoder): each gets the frames
// it wants, and a frame nobody wants is not even made.
#pragma once

#include <array>
#include <cstddef>

#include "platform/full_frame.h"

class FullFrameFanOut : public FullFrameSink {
  public:
    static constexpr size_t kMostSinks = 4;

    // Before frames flow (the UI thread, before capture starts). False when all places are
    // taken.
    bool Add(FullFrameSink* sink);

    bool WantsFrames() const override;
    void OnFullFrame(const FullFrame& frame) override;

  private:
    std::array<FullFrameSink*, kMostSinks> sinks_{};
    size_t count_ = 0;
};
