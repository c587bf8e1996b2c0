// What the relay counts for /healthz and /metrics. Every field may be touched from any thread.
#pragma once

#include <atomic>
#include <cstdint>

struct RelayCounters {
    std::atomic<uint64_t> cameraBytesIn{0};
    std::atomic<uint64_t> cameraBytesOut{0};
    std::atomic<uint64_t> webBytesIn{0};
    std::atomic<uint64_t> webBytesOut{0};
    // Whole pictures the cameras sent, and picture frames that went out to web viewers.
    std::atomic<uint64_t> picturesReceived{0};
    std::atomic<uint64_t> picturesRelayed{0};
    // Pictures a slow viewer did not get because a newer one replaced them.
    std::atomic<uint64_t> picturesDropped{0};
    // HD frames the cameras sent, frames (H.264 or JPEG made of them) that went out to web
    // viewers, and frames a slow viewer missed (its queue dropped to the next keyframe).
    std::atomic<uint64_t> hdFramesReceived{0};
    std::atomic<uint64_t> hdFramesRelayed{0};
    std::atomic<uint64_t> hdFramesDropped{0};
    // JPEGs made of HD frames for browsers without a video decoder of their own.
    std::atomic<uint64_t> hdJpegsMade{0};
    std::atomic<int64_t> webConnections{0};
    std::atomic<int64_t> liveViewers{0};
    std::atomic<uint64_t> loginsFailed{0};
};
