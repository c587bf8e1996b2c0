// The camera port's settings: where it listens, what it requires, and what one camera
// connection lives within (its time limits and the bytes it may hold).
#pragma once

#include <string>

#include "camera/hd_options.h"

struct CameraConnectionLimits {
    // A camera sends a keep-alive every minute; three minutes of silence mean it is gone.
    int readLimitMs = 180000;
    // From the connect to the last byte of the first record (Login, or HdHello of an HD
    // connection), TLS handshake included: one sent a byte at a time is closed.
    int firstRecordLimitMs = 10000;
    // A write to a camera that does not finish in this time closes the connection.
    int writeLimitMs = 30000;
    // Bytes waiting to go to one camera; a camera that stops reading is closed, not buffered.
    int queueLimitBytes = 64 * 1024;
    // The kernel's send buffer per camera: the relay sends a camera only a few records, so a
    // small one keeps a camera that stops reading from holding much of the machine's memory.
    int sendBufferBytes = 16 * 1024;
    // A picture whose last chunk has not come this long after its first one is a broken
    // stream (the camera needs at most 32 seconds for the largest picture).
    int pictureLimitMs = 120000;
    // After the server's last words (a refused login), how long it waits for the camera to
    // read them and close before it closes itself.
    int lingerMs = 5000;
};

struct CameraPortOptions {
    std::string bindAddress = "0.0.0.0";
    int port = 18001;  // 0: any free port, logged at start (tests)
    // The same records inside TLS on a port of its own, beside the plain one: -1 for none,
    // 0 for any free port. It uses the certificate and key the web viewer has.
    int tlsPort = -1;
    std::string tlsCertFile;
    std::string tlsKeyFile;
    int protocolVersion = 11;
    // Open camera connections at most, on both ports (also bounded by the descriptor limit).
    // Each may hold up to about 70 KB while it receives an alarm upload.
    int maxConnections = 16384;
    // Of those, at most this many from one address (IPv6: one /64); 0 for no such limit.
    int maxConnectionsPerAddress = 64;
    // Advanced (tests and unusual set-ups).
    CameraConnectionLimits limits;
    // The HD live path: whether it is offered, and what its connections live within.
    HdConnectionLimits hd;
};
