// Everything an operator (or a test) can set: command line options, and the same keys in a
// configuration file (`--config FILE`, lines of `key = value`).
#pragma once

#include <cstdint>
#include <string>

#include "camera/camera_options.h"
#include "cluster/cluster_options.h"
#include "common/log_text.h"
#include "mail/mail_options.h"
#include "web/web_options.h"

struct RelayOptions {
    std::string bindAddress = "0.0.0.0";
    int cameraPort = 18001;  // 0: any free port, logged at start (tests)
    std::string dataDir;     // empty: DefaultDataDir()
    int protocolVersion = 11;
    int threads = 2;
    // Open camera connections at most (also bounded by the descriptor limit). Each may hold up
    // to about 70 KB while it receives an alarm upload.
    int maxConnections = 16384;
    int keepDays = 30;
    int64_t keepMb = 1024;
    LogLevel logLevel = LogLevel::Info;

    std::string smtpUrl;  // empty: mails are queued but not sent
    std::string smtpUser;
    std::string smtpPasswordFile;
    std::string mailFrom;
    std::string mailSubject = "报警信息";
    std::string mailBody = "现场检测到变化，请马上查看！";

    WebOptions web;
    ClusterOptions cluster;

    // Advanced settings, for tests and unusual set-ups (not shown by --help).
    CameraConnectionLimits camera;
    int playerKeepAliveMs = 30000;
    MailTimings mail;
    int64_t retentionCheckMs = 60 * 60 * 1000;
    // "interactive" (libsodium's recommendation for logins) or "minimal" (tests only).
    std::string passwordHashCost = "interactive";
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
