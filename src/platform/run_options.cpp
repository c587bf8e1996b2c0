#include "platform/run_options.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

bool IsSet(const char* value) {
    return value != nullptr && *value != '\0';
}

bool Equals(const char* value, const char* expected) {
    return value != nullptr && std::strcmp(value, expected) == 0;
}

}  // namespace

std::optional<int> ParsePortNumber(std::string_view text) {
    int number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || stop != end || number < 1 || number > 65535) {
        return std::nullopt;
    }
    return number;
}

bool IsWebAddress(std::string_view text) {
    size_t hostStart = 0;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (text.substr(0, scheme.size()) == scheme) {
            hostStart = scheme.size();
        }
    }
    if (hostStart == 0 || hostStart == text.size() ||
        std::string_view("/?#:").find(text[hostStart]) != std::string_view::npos) {
        return false;
    }
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F) {
            return false;
        }
    }
    return true;
}

RunOptions ReadRunOptions() {
    return ReadRunOptions([](const char* name) -> const char* { return std::getenv(name); });
}

RunOptions ReadRunOptions(const EnvironmentLookup& lookup) {
    RunOptions options;
    if (const char* host = lookup("OSTAVEL_RELAY_HOST"); IsSet(host)) {
        options.relayHost = host;
    }
    if (const char* port = lookup("OSTAVEL_RELAY_PORT"); IsSet(port)) {
        options.relayPort = ParsePortNumber(port).value_or(kDefaultRelayPort);
    }
    if (const char* viewer = lookup("OSTAVEL_VIEWER_URL"); IsSet(viewer) && IsWebAddress(viewer)) {
        options.viewerUrl = viewer;
    }
    if (const char* camera = lookup("OSTAVEL_CAMERA"); camera != nullptr) {
        options.camera = camera;
    }
    if (Equals(lookup("OSTAVEL_SHUTDOWN"), "dry-run")) {
        options.shutdown = ShutdownMode::DryRun;
    }
    options.reportStartupTime = Equals(lookup("OSTAVEL_STARTUP_TIMING"), "1");
    options.quitAfterShow = Equals(lookup("OSTAVEL_QUIT_AFTER_SHOW"), "1");
    if (const char* quota = lookup("OSTAVEL_RECORD_QUOTA_MB"); IsSet(quota)) {
        int megabytes = 0;
        const char* end = quota + std::strlen(quota);
        const auto [stop, error] = std::from_chars(quota, end, megabytes);
        if (error == std::errc() && stop == end && megabytes >= 1) {
            options.recordQuotaMb = megabytes;
        }
    }
    const char* log = lookup("OSTAVEL_LOG");
    if (Equals(log, "debug")) {
        options.logThreshold = LogLevel::Debug;
    } else if (Equals(log, "warning")) {
        options.logThreshold = LogLevel::Warning;
    } else if (Equals(log, "error")) {
        options.logThreshold = LogLevel::Error;
    }
    return options;
}
