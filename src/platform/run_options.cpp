/*
 * Builds a RunOptions from named variables and turns one back into command-line arguments.
 * ReadRunOptions starts from the struct's defaults, fetches each variable through the lookup it is
 * given and lets the small parsers judge ports, sizes, rates and addresses; a refused value leaves
 * the default in effect instead of stopping the start. The parsers share no state and answer with
 * nullopt or false, so the caller decides what a bad value means. RunOptionArguments goes the
 * other way and writes out what was given or differs from the defaults.
 */
#include "platform/run_options.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/frame_format.h"

namespace {

// An empty variable counts as not given, the same as an unset one.
bool IsSet(const char* value) {
    return value != nullptr && *value != '\0';
}

// The null test comes first because strcmp must not be given a null pointer. The match is exact,
// so "Debug" is not "debug".
bool Equals(const char* value, const char* expected) {
    return value != nullptr && std::strcmp(value, expected) == 0;
}

}  // namespace

// Walks the text once, two digits per byte, and must end exactly at its end. With all 31 colons
// the text is 95 characters long, without them 64; since each colon is optional by itself, mixed
// forms pass too.
std::optional<std::array<uint8_t, 32>> ParseCertificateFingerprint(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::array<uint8_t, 32> bytes{};
    size_t at = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A colon is skipped only between pairs, so a leading one reaches the digit test and fails
        // there.
        if (i > 0 && at < text.size() && text[at] == ':') {
            ++at;
        }
        // The length test must stay first: it keeps the two reads that follow inside the text.
        if (at + 2 > text.size() || digit(text[at]) < 0 || digit(text[at + 1]) < 0) {
            return std::nullopt;
        }
        // "4f" gives 4 * 16 + 15 = 79.
        bytes[i] = static_cast<uint8_t>(digit(text[at]) * 16 + digit(text[at + 1]));
        at += 2;
    }
    // Anything after the 32nd byte, even a single colon, refuses the whole text.
    if (at != text.size()) {
        return std::nullopt;
    }
    return bytes;
}

std::vector<std::string> RunOptionArguments(const RunOptions& options) {
    std::vector<std::string> arguments;
    // Name and value become two separate arguments, so a value with spaces needs no quoting here.
    auto add = [&arguments](const char* name, const std::string& value) {
        arguments.push_back(std::string("--") + name);
        arguments.push_back(value);
    };
    if (!options.camera.empty()) {
        add(RunOption::kCamera, options.camera);
    }
    if (options.relayHost != kDefaultRelayHost) {
        add(RunOption::kRelayHost, options.relayHost);
    }
    // Tests the flag, not the number: port 18001 given together with TLS must be passed on, or
    // RelayPortInUse would pick 18443 after the restart.
    if (options.relayPortSet) {
        add(RunOption::kRelayPort, std::to_string(options.relayPort));
    }
    // A bare switch without a value.
    if (options.relayTls) {
        arguments.push_back(std::string("--") + RunOption::kRelayTls);
    }
    if (!options.relayFingerprint.empty()) {
        add(RunOption::kRelayFingerprint, options.relayFingerprint);
    }
    if (!options.viewerUrl.empty()) {
        add(RunOption::kViewerUrl, options.viewerUrl);
    }
    // Either side differing writes both, as the option takes the pair: 640 x 360 becomes
    // "640x360".
    if (options.captureWidth != kDefaultCaptureWidth ||
        options.captureHeight != kDefaultCaptureHeight) {
        add(RunOption::kCaptureSize,
            std::to_string(options.captureWidth) + "x" + std::to_string(options.captureHeight));
    }
    // 0 stands for "not chosen" and is left out; ParseCaptureRate would refuse it as a value.
    if (options.captureRate > 0) {
        add(RunOption::kCaptureRate, std::to_string(options.captureRate));
    }
    return arguments;
}

std::optional<int> ParsePortNumber(std::string_view text) {
    int number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // Comparing stop with end refuses trailing characters such as "80a"; the error test catches
    // empty text and numbers too large for an int.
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
        // Compared as unsigned, so that bytes of 0x80 and above count as large values even where
        // char is signed.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F) {
            return false;
        }
    }
    return true;
}

namespace {

// A plain decimal number without a sign. The text must be consumed to its end, and a value that
// overflows int is refused.
std::optional<int> ParseNumber(std::string_view text) {
    int number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc() ||
        stop != end) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

int RunOptions::CaptureRate() const {
    if (captureRate > 0) {
        return captureRate;
    }
    return captureWidth == kFrameWidth && captureHeight == kFrameHeight ? kSmallCaptureRate
                                                                        : kDefaultCaptureRate;
}

// Splits at the first 'x'. In "640x480x2" the second part is "480x2", which ParseNumber refuses
// for its trailing characters.
std::optional<CaptureSize> ParseCaptureSize(std::string_view text) {
    const size_t cross = text.find('x');
    if (cross == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<int> width = ParseNumber(text.substr(0, cross));
    const std::optional<int> height = ParseNumber(text.substr(cross + 1));
    auto side = [](std::optional<int> value) {
        return value && *value >= kLeastCaptureSide && *value <= kMostCaptureSide &&
               *value % 2 == 0;
    };
    // The sides are tested before the product, so both optionals hold a value and the product is
    // at most 1920 * 1920 = 3686400, which fits an int. 1920x1080 just passes; 1920x1200 has too
    // many pixels.
    if (!side(width) || !side(height) || *width * *height > kMostCapturePixels) {
        return std::nullopt;
    }
    return CaptureSize{*width, *height};
}

std::optional<int> ParseCaptureRate(std::string_view text) {
    const std::optional<int> rate = ParseNumber(text);
    if (!rate || *rate < 1 || *rate > kMostCaptureRate) {
        return std::nullopt;
    }
    return rate;
}

RunOptions ReadRunOptions() {
    return ReadRunOptions([](const char* name) -> const char* { return std::getenv(name); });
}

// Each pointer from lookup is parsed, compared or copied before the next call, so a lookup may
// reuse its buffer.
RunOptions ReadRunOptions(const EnvironmentLookup& lookup) {
    RunOptions options;
    if (const char* host = lookup("OSTAVEL_RELAY_HOST"); IsSet(host)) {
        options.relayHost = host;
    }
    if (const char* port = lookup("OSTAVEL_RELAY_PORT"); IsSet(port)) {
        const std::optional<int> number = ParsePortNumber(port);
        // A refused port such as "70000" leaves relayPortSet false, so RelayPortInUse can still
        // choose the TLS default.
        options.relayPort = number.value_or(kDefaultRelayPort);
        options.relayPortSet = number.has_value();
    }
    options.relayTls = Equals(lookup("OSTAVEL_RELAY_TLS"), "1");
    // Stored without parsing: even a malformed fingerprint makes RelayUsesTls true, so a typing
    // error does not fall back to a plain link.
    if (const char* fingerprint = lookup("OSTAVEL_RELAY_FINGERPRINT"); IsSet(fingerprint)) {
        options.relayFingerprint = fingerprint;
    }
    // IsSet must run first, because a string_view cannot be built from a null pointer.
    if (const char* viewer = lookup("OSTAVEL_VIEWER_URL"); IsSet(viewer) && IsWebAddress(viewer)) {
        options.viewerUrl = viewer;
    }
    if (const char* camera = lookup("OSTAVEL_CAMERA"); camera != nullptr) {
        options.camera = camera;
    }
    if (const char* shutdown = lookup("OSTAVEL_SHUTDOWN"); Equals(shutdown, "dry-run")) {
        options.shutdown = ShutdownMode::DryRun;
    } else if (Equals(shutdown, "refuse")) {
        options.shutdown = ShutdownMode::Refuse;
    }
    options.reportStartupTime = Equals(lookup("OSTAVEL_STARTUP_TIMING"), "1");
    options.quitAfterShow = Equals(lookup("OSTAVEL_QUIT_AFTER_SHOW"), "1");
    if (const char* quota = lookup("OSTAVEL_RECORD_QUOTA_MB"); IsSet(quota)) {
        int megabytes = 0;
        const char* end = quota + std::strlen(quota);
        const auto [stop, error] = std::from_chars(quota, end, megabytes);
        // "512MB" stops before the end and is refused as a whole, not read as 512.
        if (error == std::errc() && stop == end && megabytes >= 1) {
            options.recordQuotaMb = megabytes;
        }
    }
    if (const char* size = lookup("OSTAVEL_CAPTURE_SIZE"); IsSet(size)) {
        // Width and height change together or not at all, so a half-valid size never mixes with a
        // default.
        if (const std::optional<CaptureSize> parsed = ParseCaptureSize(size)) {
            options.captureWidth = parsed->width;
            options.captureHeight = parsed->height;
        }
    }
    if (const char* rate = lookup("OSTAVEL_CAPTURE_RATE"); IsSet(rate)) {
        options.captureRate = ParseCaptureRate(rate).value_or(0);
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
