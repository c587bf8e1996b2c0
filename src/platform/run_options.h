// The run-time options: every OSTAVEL_* environment variable, read once at start and handed
// down to the parts that act on them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log.h"

inline constexpr char kDefaultRelayHost[] = "localhost";
inline constexpr int kDefaultRelayPort = 18001;
inline constexpr int kDefaultRecordQuotaMb = 2048;

enum class ShutdownMode {
    PowerOff,  // a shutdown order powers the machine off (logind decides)
    DryRun,    // it prints "shutdown requested" and counts as accepted
};

struct RunOptions {
    // OSTAVEL_RELAY_HOST; an empty value keeps the default.
    std::string relayHost = kDefaultRelayHost;
    // OSTAVEL_RELAY_PORT; a value that is no number in 1..65535 keeps the default.
    int relayPort = kDefaultRelayPort;
    // OSTAVEL_VIEWER_URL: the address of the relay's phone page (its web viewer), where the
    // relay is reached under another name or port than the camera's; empty: the relay host's
    // port 8080. A value that is no http(s) address is left out.
    std::string viewerUrl;
    // OSTAVEL_CAMERA: "" (the first V4L2 capture device), "/dev/videoN", "file:PATH", "demo"
    // or "none".
    std::string camera;
    // OSTAVEL_SHUTDOWN=dry-run.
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
};

// A port number in 1..65535 written in decimal digits; nothing for anything else.
std::optional<int> ParsePortNumber(std::string_view text);

// "http://" or "https://", a host, and nothing but printable ASCII without spaces.
bool IsWebAddress(std::string_view text);

// Looks a variable up; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The options of this process's environment.
RunOptions ReadRunOptions();
RunOptions ReadRunOptions(const EnvironmentLookup& lookup);
