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
inline constexpr int kDefaultCaptureWidth = 640;
inline constexpr int kDefaultCaptureHeight = 480;
// Frames a second at the capture size; at 176 x 144, five, as the program always ran.
inline constexpr int kDefaultCaptureRate = 15;
inline constexpr int kSmallCaptureRate = 5;
// The bounds of the capture size: each side even, 16 to 1920, at most 1920 x 1080 pixels in
// all (the rings keep twenty frames of it); of the capture rate, 1 to 30.
inline constexpr int kLeastCaptureSide = 16;
inline constexpr int kMostCaptureSide = 1920;
inline constexpr int kMostCapturePixels = 1920 * 1080;
inline constexpr int kMostCaptureRate = 30;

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
inline constexpr char kCaptureSize[] = "capture-size";
inline constexpr char kCaptureRate[] = "capture-rate";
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
    // OSTAVEL_CAPTURE_SIZE, "WIDTHxHEIGHT": the largest picture asked of the camera (the
    // system itself works on 176 x 144 pictures made from it); a value out of bounds keeps
    // the default.
    int captureWidth = kDefaultCaptureWidth;
    int captureHeight = kDefaultCaptureHeight;
    // OSTAVEL_CAPTURE_RATE: frames a second at the capture size; 0 (the default, and what a
    // value out of bounds leaves) is kDefaultCaptureRate, or five at 176 x 144.
    int captureRate = 0;

    // The capture rate in effect.
    int CaptureRate() const;
};

struct CaptureSize {
    int width = 0;
    int height = 0;
};
// "WIDTHxHEIGHT" within the bounds of the capture size; nothing for anything else.
std::optional<CaptureSize> ParseCaptureSize(std::string_view text);
// A capture rate within its bounds, in decimal digits; nothing for anything else.
std::optional<int> ParseCaptureRate(std::string_view text);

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
