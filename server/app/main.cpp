// ostavel-relay: the relay server for Ostavel cameras. See --help and the README.
#include <csignal>
#include <cstdio>
#include <string>

#include "app/relay_options.h"
#include "app/relay_server.h"

int main(int argc, char** argv) {
    RelayOptions options;
    int exitCode = 0;
    if (ParseRelayOptions(argc, argv, options, exitCode) == OptionsOutcome::Exit) {
        return exitCode;
    }
    SetLogThreshold(options.logLevel);
    // A write to a peer that has gone must not end the relay.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        std::perror("ostavel-relay: SIGPIPE");
        return 1;
    }
    RelayServer server(options);
    server.WatchSignals();
    std::string error;
    if (!server.Open(error)) {
        (void)std::fprintf(stderr, "ostavel-relay: %s\n", error.c_str());
        return 1;
    }
    server.Run();
    return 0;
}
