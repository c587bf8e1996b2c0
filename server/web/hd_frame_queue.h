// HD frames waiting for someone slower than the camera (a feed's strand, a decoder): at most so
// many frames and bytes. A frame that does not fit drops every waiting one, and the queue takes
// nothing up to the next keyframe: the frames after a gap are of no use to a decoder. The
// owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "hub/hub.h"

class HdFrameQueue {
  public:
    HdFrameQueue(size_t maxFrames, size_t maxBytes) : maxFrames_(maxFrames), maxBytes_(maxBytes) {}

    // False when the frame was dropped. `dropped` grows by every frame that went.
    bool Push(const Picture& frame, uint64_t& dropped) {
        const size_t bytes = frame.accessUnit ? frame.accessUnit->size() : 0;
        if (awaitKeyframe_ && !frame.keyframe) {
            ++dropped;
            return false;
        }
        awaitKeyframe_ = false;
        if (frames_.size() >= maxFrames_ || bytes_ + bytes > maxBytes_) {
            dropped += frames_.size();
            frames_.clear();
            bytes_ = 0;
            if (!frame.keyframe) {
                awaitKeyframe_ = true;
                ++dropped;
                return false;
            }
        }
        frames_.push_back(frame);
        bytes_ += bytes;
        return true;
    }
    bool Empty() const { return frames_.empty(); }
    Picture TakeFirst() {
        Picture frame = std::move(frames_.front());
        frames_.pop_front();
        bytes_ -= frame.accessUnit ? frame.accessUnit->size() : 0;
        return frame;
    }
    // Everything waiting goes; the next frame taken is a keyframe.
    void Clear() {
        frames_.clear();
        bytes_ = 0;
        awaitKeyframe_ = true;
    }

  private:
    const size_t maxFrames_;
    const size_t maxBytes_;
    std::deque<Picture> frames_;
    size_t bytes_ = 0;
    bool awaitKeyframe_ = true;
};
