// Everything an operator (or a test) can set: command line options, and the same keys in a
// configuration file (`--config FILE`, lines of `key = value`).
#pragma once

#include <cstdint>
#include <string>

#include "log_text.h"
#include "web_options.h"

// Limits of one camera connection.
struct CameraConnectionLimits {
    // A camera sends a keep-alive every minute; three minutes of silence mean it is gone.
    int readLimitMs = 180000;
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

struct MailTimings {
    int64_t retryFirstMs = 60 * 1000;
    int64_t retryMaxMs = 60 * 60 * 1000;
    int64_t giveUpMs = 24 * 60 * 60 * 1000;
    // At most one alarm mail (and one test mail) per camera in this window.
    int64_t rateWindowMs = 60 * 1000;
    int connectTimeoutMs = 30000;
    int sendTimeoutMs = 120000;
};

// Several relay nodes sharing cameras, viewers, alarms and mail through NATS.
struct ClusterOptions {
    // nats://host:port (several comma-separated for a NATS cluster); empty: the relay runs
    // alone on its SQLite file.
    std::string natsServers;
    // This node's name in logs and in the records it writes; default: the host name.
    std::string nodeName;
    std::string natsCredentialsFile;
    // Copies NATS keeps of the relay's buckets and streams (3 in a cluster of three).
    int replicas = 1;
    // Advanced (tests): how often a watching node renews its lease on a camera, how long an
    // unrenewed lease holds, how long a mail may be taken before another node gets it
    // (0: the SMTP time limits and half a minute more), NATS reconnect pause.
    int leaseRenewMs = 5000;
    int leaseMs = 15000;
    int64_t mailAckWaitMs = 0;
    int reconnectWaitMs = 1000;

    bool Enabled() const { return !natsServers.empty(); }
};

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
