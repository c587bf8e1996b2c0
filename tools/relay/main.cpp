// ostavel-relay: a relay server for local use. Accepts cameras, answers their login, prints
// what they send and keeps the pictures of alarm uploads.
//
//   ostavel-relay [--port N] [--save-dir DIR] [--start-stream]
//
// --start-stream asks every camera for its live picture right after the login, keeps the
// stream going and appends the received video to DIR/stream_<cid>.h264.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "local_relay.h"

namespace {

bool ParseOptions(int argc, char** argv, LocalRelayOptions& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            options.port = std::atoi(argv[++i]);
        } else if (arg == "--save-dir" && i + 1 < argc) {
            options.saveDir = argv[++i];
        } else if (arg == "--start-stream") {
            options.startStream = true;
        } else {
            return false;
        }
    }
    return options.port > 0 && options.port < 65536;
}

}  // namespace

int main(int argc, char** argv) {
    LocalRelayOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--port N] [--save-dir DIR] [--start-stream]\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    LocalRelay relay(options, stdout);
    if (!relay.Listen()) {
        return 1;
    }
    relay.Serve(-1);
    return 1;
}
