// What the HD live pictures of the web viewer live within: the delay and bytes that may wait for
// one browser, the frames kept for a browser that comes late, and the JPEGs made for browsers
// without a video decoder of their own.
#pragma once

#include <cstddef>

struct HdLiveLimits {
    // A frame that waited this long for a browser (or would take the waiting bytes beyond the
    // limit) drops every waiting frame, and the browser goes on at the next keyframe: it gets
    // fewer frames, never a growing delay.
    int queueLimitMs = 1000;
    int queueLimitBytes = 1024 * 1024;
    // The last keyframe and what followed, for a browser that joins a running stream.
    size_t heldLimitBytes = size_t{1024} * 1024;
    // JPEGs made of the HD frames: at most this many a second, at this quality.
    int jpegsPerSecond = 5;
    int jpegQuality = 80;
    // Frames waiting for a feed's strand, or for the decoder; beyond, they are dropped up to the
    // next keyframe.
    int waitingFrames = 30;
    size_t waitingBytes = size_t{2} * 1024 * 1024;
    // Decoding time a camera may take in each second; beyond it, only keyframes are decoded
    // until the next second.
    int decoderBudgetMsPerSecond = 250;
    // The largest picture the decoder takes (also the camera port's limit).
    int maxWidth = 1920;
    int maxHeight = 1080;
};
