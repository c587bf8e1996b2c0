/*
 * Hands over the newest frame through two buffers that swap roles at each store; an unread older
 * frame is simply overwritten.
 */
#include "relay/frame_slot.h"

#include <cstring>

FrameSlot frameSlot;

FrameSlot::FrameSlot() {
    buffers_[0] = std::make_unique<uint8_t[]>(kFrameBgrBytes);
    buffers_[1] = std::make_unique<uint8_t[]>(kFrameBgrBytes);
}

void FrameSlot::Store(const uint8_t* frame, size_t frameLength) {
    if (frame == nullptr || frameLength > kFrameBgrBytes) {
        return;
    }
    std::lock_guard guard(lock_);
    std::memcpy(buffers_[nextIndex_].get(), frame, frameLength);
    // After the flip, 1 - nextIndex_ names the buffer just filled, which Take reads.
    nextIndex_ = 1 - nextIndex_;
    length_ = frameLength;
}

size_t FrameSlot::Take(uint8_t* buffer) {
    std::lock_guard guard(lock_);
    std::memcpy(buffer, buffers_[1 - nextIndex_].get(), length_);
    return length_;
}
