// The relay session's pauses and limits shrunk to milliseconds, for tests against the fake
// relay: the same logic, run fast.
#pragma once

#include "link/relay_session.h"

inline RelayTimings FastTimings() {
    RelayTimings timings;
    timings.turnMs = 1;
    timings.chunkPauseMs = 0;
    timings.loginWaitMs = 0;
    timings.readRetryMs = 1;
    timings.reconnectFirstMs = 1;
    timings.reconnectMaxMs = 4;
    timings.loginReplyTimeoutMs = 200;
    timings.connectTimeoutMs = 2000;
    timings.sendTimeoutMs = 2000;
    return timings;
}
