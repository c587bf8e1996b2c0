// The web viewer's settings: where it listens, TLS, and the limits every browser connection
// lives within.
#pragma once

#include <cstdint>
#include <string>

#include "web/hd_live_options.h"

struct WebLimits {
    // Open browser connections at most (HTTP and WebSocket together); more are closed at once.
    int maxConnections = 1024;
    int headerLimitBytes = 8 * 1024;
    // Request bodies are a login form or nothing.
    int bodyLimitBytes = 4 * 1024;
    // Time to read one whole request, and to wait for the next one on a kept-alive connection.
    int requestLimitMs = 10000;
    int idleLimitMs = 60000;
    // Time one response or one WebSocket message may take to go out.
    int writeLimitMs = 30000;
    // Bytes waiting for one WebSocket viewer; a newer picture replaces a waiting one, and a
    // viewer whose queue still overflows is closed.
    int socketQueueLimitBytes = 256 * 1024;
    // The kernel's send buffer per browser: small, so that what waits for a slow browser
    // waits in the relay's bounded queue, where a newer picture can replace it.
    int sendBufferBytes = 64 * 1024;
    // Pictures waiting for one browser besides the one on its way; beyond, the oldest goes.
    int waitingPictures = 3;
    // What a browser may send on the WebSocket in one message (it only chooses the picture
    // format).
    int socketMessageLimitBytes = 1024;
    // Logins whose password check waits for the checking thread; more are told to try later.
    int loginQueueLimit = 64;
};

struct WebOptions {
    int httpPort = 8080;      // 0: any free port, logged at start (tests)
    std::string bindAddress;  // empty: the cameras' --bind
    std::string tlsCertFile;  // both set: HTTPS and WSS only
    std::string tlsKeyFile;
    WebLimits limits;

    int64_t sessionLifetimeMs = int64_t{7} * 24 * 60 * 60 * 1000;
    // How long a wrong password waits for its answer.
    int loginFailureDelayMs = 1000;
    // This many failures of one CID from one address within the window lock that pair out.
    int lockoutFailures = 5;
    int64_t lockoutWindowMs = int64_t{10} * 60 * 1000;
    int64_t lockoutMs = int64_t{10} * 60 * 1000;
    // How often an open live page's session is looked at again (password change, expiry).
    int sessionCheckMs = 5000;
    int jpegQuality = 85;
    HdLiveLimits hd;
};
