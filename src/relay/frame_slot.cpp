#include "relay/frame_slot.h"

#include <cstring>

FrameSlot frameSlot;

FrameSlot::FrameSlot() {
    buffers[0] = std::make_unique<uint8_t[]>(kFrameBgrBytes);
    buffers[1] = std::make_unique<uint8_t[]>(kFrameBgrBytes);
}

void FrameSlot::Store(const uint8_t* frame, size_t frameLength) {
    if (frame == nullptr || frameLength > kFrameBgrBytes) {
        return;
    }
    std::lock_guard guard(lock);
    std::memcpy(buffers[nextIndex].get(), frame, frameLength);
    nextIndex = 1 - nextIndex;
    length = frameLength;
}

size_t FrameSlot::Take(uint8_t* buffer) {
    std::lock_guard guard(lock);
    std::memcpy(buffer, buffers[1 - nextIndex].get(), length);
    return length;
}
