// What the relay link reports to the window: the event codes and the callback that carries
// them.
#pragma once

#include <cstdint>

// Event codes given to the main window; fixed numbers, only append.
enum RelayEventCode {
    LoggedIn = 0,
    LoginFailed = 1,
    ViewerStarted = 2,
    ViewerStopped = 3,
    ShutdownOrdered = 4,
    VersionRefused = 5,
};

// value is the CID for LoggedIn, 0 otherwise. The result is ignored.
using RelayEventCallback = int (*)(int code, int value, void* context);

// An event as the window handles it: the CID for LoggedIn, else 0.
struct RelayEvent {
    int32_t code = 0;
    int32_t value = 0;
};
