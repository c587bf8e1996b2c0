#include "frames/frame_slot.h"

#include <cstring>

namespace {

uint64_t PlainCopy(const uint8_t* frame, const uint8_t*, uint8_t* destination, size_t length) {
    std::memcpy(destination, frame, length);
    return 0;
}

}  // namespace

FrameSlot::FrameSlot() {
    buffers_[0] = std::make_unique_for_overwrite<uint8_t[]>(kFrameBgrBytes);
    buffers_[1] = std::make_unique_for_overwrite<uint8_t[]>(kFrameBgrBytes);
}

void FrameSlot::Store(const uint8_t* frame, size_t frameLength) {
    StoreWith(frame, frameLength, PlainCopy);
}

uint64_t FrameSlot::StoreWith(const uint8_t* frame, size_t frameLength, CopyPass pass) {
    if (frame == nullptr || frameLength > kFrameBgrBytes) {
        return 0;
    }
    std::lock_guard guard(lock_);
    const uint64_t result =
        pass(frame, buffers_[1 - nextIndex_].get(), buffers_[nextIndex_].get(), frameLength);
    lengths_[nextIndex_] = frameLength;
    nextIndex_ = 1 - nextIndex_;
    stored_ = true;
    return result;
}

size_t FrameSlot::Take(uint8_t* buffer) {
    std::lock_guard guard(lock_);
    if (!stored_) {
        std::memset(buffer, 0, kFrameBgrBytes);
        return kFrameBgrBytes;
    }
    const int latest = 1 - nextIndex_;
    std::memcpy(buffer, buffers_[latest].get(), lengths_[latest]);
    return lengths_[latest];
}

std::span<const uint8_t> FrameSlot::Latest() const {
    const int latest = 1 - nextIndex_;
    return {buffers_[latest].get(), lengths_[latest]};
}

std::span<const uint8_t> FrameSlot::BeforeLatest() const {
    return {buffers_[nextIndex_].get(), lengths_[nextIndex_]};
}
