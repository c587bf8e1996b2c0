// /healthz and /metrics: the relay's state in a small JSON object and in the Prometheus text
// format, for the monitoring a server's operator already has.
#pragma once

#include <cstdint>
#include <string>

struct RelayStatus {
    int64_t uptimeMs = 0;
    uint64_t camerasOnline = 0;
    int64_t liveViewers = 0;
    int64_t webConnections = 0;
    uint64_t liveFeeds = 0;
    uint64_t picturesReceived = 0;
    uint64_t picturesRelayed = 0;
    uint64_t picturesDropped = 0;
    // HD: cameras whose HD connection is attached here, feeds and decoders of the web viewer,
    // and the frames.
    uint64_t hdCameras = 0;
    uint64_t hdFeeds = 0;
    uint64_t hdDecoders = 0;
    uint64_t hdFramesReceived = 0;
    uint64_t hdFramesRelayed = 0;
    uint64_t hdFramesDropped = 0;
    uint64_t hdJpegsMade = 0;
    uint64_t mailsQueued = 0;
    uint64_t mailsSent = 0;
    uint64_t mailsFailed = 0;
    // Mails that will not be sent: refused by the mail server for good, tried for too long,
    // dropped from memory while the database could not take them.
    uint64_t mailsRefused = 0;
    uint64_t mailsExpired = 0;
    uint64_t mailsDroppedFromMemory = 0;
    uint64_t loginsFailed = 0;
    uint64_t cameraBytesIn = 0;
    uint64_t cameraBytesOut = 0;
    uint64_t webBytesIn = 0;
    uint64_t webBytesOut = 0;
    // One node of several sharing NATS.
    bool cluster = false;
    std::string node;
    bool natsConnected = false;
};

std::string HealthJson(const RelayStatus& status);
std::string PrometheusText(const RelayStatus& status);
