#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/frame_format.h"

// The latest camera frame, handed from the capture thread to the relay sender. Two buffers
// used alternately; the lock guards only the copies, so the frame handler never waits for
// an encode.
class FrameSlot {
  public:
    FrameSlot();
    FrameSlot(const FrameSlot&) = delete;
    FrameSlot& operator=(const FrameSlot&) = delete;

    // A frame longer than kFrameBgrBytes is not stored.
    void Store(const uint8_t* frame, size_t length);
    // Copies the frame stored last into buffer (room for kFrameBgrBytes) and returns its
    // length; before the first Store that is kFrameBgrBytes of unset content.
    size_t Take(uint8_t* buffer);

  private:
    std::mutex lock_;
    std::unique_ptr<uint8_t[]> buffers_[2];
    int nextIndex_ = 0;
    size_t length_ = kFrameBgrBytes;
};

// The process-wide slot.
extern FrameSlot frameSlot;
