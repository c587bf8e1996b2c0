/*
 * Keeps borrowed sink pointers, filled from the front by Add, and passes each frame on in that
 * order.
 */
#include "capture/full_frame_fan_out.h"

bool FullFrameFanOut::Add(FullFrameSink* sink) {
    if (sink == nullptr || count_ == sinks_.size()) {
        return false;
    }
    sinks_[count_++] = sink;
    return true;
}

bool FullFrameFanOut::WantsFrames() const {
    for (size_t i = 0; i < count_; ++i) {
        if (sinks_[i]->WantsFrames()) {
            return true;
        }
    }
    return false;
}

void FullFrameFanOut::OnFullFrame(const FullFrame& frame) {
    for (size_t i = 0; i < count_; ++i) {
        // Asked again for each sink, since one willing sink is enough for WantsFrames.
        if (sinks_[i]->WantsFrames()) {
            sinks_[i]->OnFullFrame(frame);
        }
    }
}
