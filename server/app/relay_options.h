// Everything an operator (or a test) can set: command line options, and the same keys in a
// configuration file (`--config FILE`, lines of `key = value`).
#pragma once

#include <cstdint>
#include <string>

#include "camera/camera_options.h"
#include "cluster/cluster_options.h"
#include "common/log_text.h"
#include "hub/local_hub.h"
#include "mail/mail_options.h"
#include "store/store_options.h"
#include "web/web_options.h"

// Each part's settings, gathered: the command line and the configuration file fill them.
struct RelayOptions {
    std::string dataDir;  // empty: DefaultDataDir()
    int threads = 2;
    LogLevel logLevel = LogLevel::Info;

    CameraPortOptions camera;
    WebOptions web;
    MailOptions mail;
    StoreOptions store;
    ClusterOptions cluster;
    // Advanced (tests): the keep-alive the hub sends cameras that are watched.
    LocalHubSettings hub;
};

// A node name as it may be: letters, digits, '-' and '_', 1 to 64 of them.
bool IsNodeName(const std::string& name);
// The host name made into a node name.
std::string DefaultNodeName();

// $STATE_DIRECTORY (systemd), else $XDG_STATE_HOME/ostavel-relay, else
// ~/.local/state/ostavel-relay; empty when none of them is known.
std::string DefaultDataDir();

enum class OptionsOutcome { Run, Exit };

// Parses argv (and the --config file it names). On Exit, exitCode is what main returns:
// 0 after --help, non-zero after an error, which has been printed on stderr.
OptionsOutcome ParseRelayOptions(int argc, const char* const* argv, RelayOptions& options,
                                 int& exitCode);
