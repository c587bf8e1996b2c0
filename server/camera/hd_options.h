// The HD live path on the camera port: whether the relay offers it, and what one HD connection
// lives within.
#pragma once

#include "protocol/hd_records.h"

struct HdConnectionLimits {
    // Off: no HdOffer after a login, and an HdHello is refused like any first record that is no
    // Login.
    bool enabled = true;
    // The bit rate cap sent in HdStart; 0 leaves it to the camera (600 kbit/s at 640 x 480).
    int bitRateKbps = 0;
    // The largest capture size taken; a larger HdHello or frame closes the connection.
    int maxWidth = 1920;
    int maxHeight = 1080;
    // Nothing heard for this long closes it; the relay says HdKeepAlive this often itself.
    int silenceLimitMs = kHdSilenceMs;
    int keepAliveMs = kHdKeepAliveMs;
    // One record (its header and payload) must be whole within this time once it began.
    int recordLimitMs = 60000;
    int writeLimitMs = 30000;
    // Only records go to the camera: a few hundred bytes wait at most.
    int queueLimitBytes = 16 * 1024;
    // The kernel's buffers: small towards the camera, room for a frame or two from it.
    int sendBufferBytes = 8 * 1024;
    // After the HD connection of a login ended, a new HdOffer follows this much later (doubled
    // for each HD connection that lasted less than a minute, up to 64 times).
    int reofferMs = 5000;
    // A full-size alarm picture pair waits this long for its alarm upload; an upload waits this
    // long for a pair that is arriving on the HD connection.
    int pairKeepMs = 30000;
    int pairWaitMs = 10000;
};
