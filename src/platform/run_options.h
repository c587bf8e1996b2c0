// The run-time options: every OSTAVEL_* environment variable, read once at start and handed
// down to the parts that act on them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

inline constexpr char kDefaultRelayHost[] = "localhost";
inline constexpr int kDefaultRelayPort = 18001;
// The relay's camera port inside TLS.
inline constexpr int kDefaultRelayTlsPort = 18443;
inline constexpr int kDefaultRecordQuotaMb = 2048;

enum class ShutdownMode {
    PowerOff,  // a shutdown order powers the machine off (logind decides)
    DryRun,    // it prints "shutdown requested" and counts as accepted
    Refuse,    // it fails as a refused power-off would (for tests)
};

// The names of the command-line options (without the dashes) that the environment's
// variables stand for; one place for the parser and for RunOptionArguments.
namespace RunOption {
inline constexpr char kCamera[] = "camera";
inline constexpr char kRelayHost[] = "relay-host";
inline constexpr char kRelayPort[] = "relay-port";
inline constexpr char kRelayTls[] = "relay-tls";
inline constexpr char kRelayFingerprint[] = "relay-fingerprint";
inline constexpr char kViewerUrl[] = "viewer-url";
}  // namespace RunOption

struct RunOptions {
    // OSTAVEL_RELAY_HOST; an empty value keeps the default.
    std::string relayHost = kDefaultRelayHost;
    // OSTAVEL_RELAY_PORT; a value that is no number in 1..65535 keeps the default.
    int relayPort = kDefaultRelayPort;
    // OSTAVEL_VIEWER_URL: the address of the relay's phone page (its web viewer), where the
    // relay is reached under another name or port than the camera's; empty: the relay host's
    // port 8080. A value that is no http(s) address is left out.
    std::string viewerUrl;
    bool relayPortSet = false;  // given, by the environment or the command line
    // OSTAVEL_RELAY_TLS=1: the link to the relay inside TLS, the relay's certificate checked
    // against the system's trust store and the host name.
    bool relayTls = false;
    // OSTAVEL_RELAY_FINGERPRINT: the SHA-256 of a self-signed relay's certificate, in hex
    // (colons optional); implies TLS. Kept as given: a malformed one refuses every relay.
    std::string relayFingerprint;
    // OSTAVEL_CAMERA: "" (the first V4L2 capture device), "/dev/videoN", "file:PATH", "demo"
    // or "none".
    std::string camera;
    // OSTAVEL_SHUTDOWN=dry-run, or refuse.
    ShutdownMode shutdown = ShutdownMode::PowerOff;
    // OSTAVEL_STARTUP_TIMING=1: the time from process start to the window shown, logged.
    bool reportStartupTime = false;
    // OSTAVEL_QUIT_AFTER_SHOW=1: the window closes right after it was shown, for measuring.
    bool quitAfterShow = false;
    // OSTAVEL_LOG: "debug", "info", "warning" or "error"; anything else keeps info.
    LogLevel logThreshold = LogLevel::Info;
    // OSTAVEL_RECORD_QUOTA_MB: what the alarm folders in record/ may hold at most, in MB
    // (1048576 bytes); a value that is no whole number of at least 1 keeps the default.
    int recordQuotaMb = kDefaultRecordQuotaMb;

    bool RelayUsesTls() const { return relayTls || !relayFingerprint.empty(); }
    // The port given, else the relay's default for plain or TLS.
    int RelayPortInUse() const {
        return relayPortSet || !RelayUsesTls() ? relayPort : kDefaultRelayTlsPort;
    }
};

// A port number in 1..65535 written in decimal digits; nothing for anything else.
std::optional<int> ParsePortNumber(std::string_view text);
// 32 bytes written as 64 hex digits, in either case, pairs optionally parted by colons;
// nothing for anything else.
std::optional<std::array<uint8_t, 32>> ParseCertificateFingerprint(std::string_view text);

// The command line that starts a program with these camera and relay settings again (the
// start-at-login entry carries it): "--camera", "demo", "--relay-tls", ... for each setting
// that differs from its default (camera, relay host, port, TLS, fingerprint, viewer page).
std::vector<std::string> RunOptionArguments(const RunOptions& options);

// "http://" or "https://", a host, and nothing but printable ASCII without spaces.
bool IsWebAddress(std::string_view text);

// Looks a variable up; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The options of this process's environment.
RunOptions ReadRunOptions();
RunOptions ReadRunOptions(const EnvironmentLookup& lookup);
