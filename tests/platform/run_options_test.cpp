/*
 * Checks how environment variables become RunOptions, what each falls back to when its text is not
 * accepted, and how options turn back into command-line arguments. The first test sets real
 * variables; the others give ReadRunOptions a lookup function that returns a text or null, so the
 * environment of the test run does not matter to them. Values that depend on more than one
 * variable, such as the capture rate and the relay port, are asked for through methods and not
 * read from fields.
 */
#include "platform/run_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/environment.h"

namespace {

TEST(RunOptions, RelayEndpointFromTheEnvironmentOrDefaults) {
    struct Case {
        const char* host;
        const char* port;
        std::string expectedHost;
        int expectedPort;
    };
    // Host and port fall back separately: "h" is kept although 70000 is above the highest port,
    // 65535, and 12x is not a number to its end. An empty host and port 0 count as not given.
    const std::vector<Case> cases = {
        {nullptr, nullptr, "localhost", 18001},
        {"relay.example", "19000", "relay.example", 19000},
        {"", "0", "localhost", 18001},
        {"h", "70000", "h", 18001},
        {"h", "12x", "h", 18001},
    };
    // A std::string cannot be built from a null pointer, so a case without a value becomes
    // nullopt, which stays distinct from the empty text.
    const auto value = [](const char* text) {
        return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment;
        environment.Set("OSTAVEL_RELAY_HOST", value(c.host));
        environment.Set("OSTAVEL_RELAY_PORT", value(c.port));
        const RunOptions options = ReadRunOptions();
        EXPECT_EQ(options.relayHost, c.expectedHost);
        EXPECT_EQ(options.relayPort, c.expectedPort);
    }
}

// The capture size and rate: WIDTHxHEIGHT with even sides within the bounds, a rate of 1 to
// 30; anything else keeps the default, 640 x 480 at 15, or five a second at 176 x 144.
TEST(RunOptions, CaptureSizeAndRate) {
    auto read = [](const char* size, const char* rate) {
        return ReadRunOptions([=](const char* name) -> const char* {
            // Compared as a std::string, since == between two char pointers would compare
            // addresses. Names other than these two look unset.
            const std::string variable = name;
            return variable == "OSTAVEL_CAPTURE_SIZE"   ? size
                   : variable == "OSTAVEL_CAPTURE_RATE" ? rate
                                                        : nullptr;
        });
    };
    struct Case {
        const char* size;
        const char* rate;
        int width;
        int height;
        int effectiveRate;
    };
    // Size and rate are judged separately: 16x16 is kept while its rate of 0 falls back to 15. A
    // refused size falls back as a whole, never one side alone. 2000x100 has only 200000 pixels,
    // so the sides have a limit besides the one on area. The slow default belongs to 176x144 and
    // gives way to a rate that is set, as "15" shows.
    const std::vector<Case> cases = {
        {nullptr, nullptr, 640, 480, 15},    {"176x144", nullptr, 176, 144, 5},
        {"176x144", "15", 176, 144, 15},     {"1280x720", "30", 1280, 720, 30},
        {"1920x1080", "1", 1920, 1080, 1},   {"16x16", "0", 16, 16, 15},
        {"1920x1920", "31", 640, 480, 15},  // more pixels than 1920 x 1080; a rate over 30
        {"641x480", "-5", 640, 480, 15},    // an odd side
        {"14x14", "15x", 640, 480, 15},      {"640X480", " 15", 640, 480, 15},
        {"640x", "", 640, 480, 15},          {"x480", nullptr, 640, 480, 15},
        {"+640x480", nullptr, 640, 480, 15}, {"2000x100", nullptr, 640, 480, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.size ? c.size : "(unset)") + " " + (c.rate ? c.rate : ""));
        const RunOptions options = read(c.size, c.rate);
        EXPECT_EQ(options.captureWidth, c.width);
        EXPECT_EQ(options.captureHeight, c.height);
        EXPECT_EQ(options.CaptureRate(), c.effectiveRate);
    }
}

// Every other variable, read from an environment of the test's own.
TEST(RunOptions, EveryVariableKeepsItsMeaningAndDefault) {
    using Environment = std::map<std::string, std::string>;
    // The lookup returns a pointer into the map's own string, valid only while the map lives. A
    // map written inside a call below lasts until the end of that full expression, long enough for
    // the read.
    auto read = [](const Environment& environment) {
        return ReadRunOptions([&environment](const char* name) -> const char* {
            const auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        });
    };
    const RunOptions defaults = read({});
    EXPECT_EQ(defaults.relayHost, "localhost");
    EXPECT_EQ(defaults.relayPort, 18001);
    EXPECT_EQ(defaults.camera, "");
    EXPECT_EQ(defaults.shutdown, ShutdownMode::PowerOff);
    EXPECT_FALSE(defaults.reportStartupTime);
    EXPECT_FALSE(defaults.quitAfterShow);
    EXPECT_EQ(defaults.logThreshold, LogLevel::Info);

    // The camera text is taken as it stands, without a look at whether such a device or file
    // exists.
    for (const char* camera : {"demo", "none", "file:/tmp/frames.yuy2", "/dev/video3", ""}) {
        EXPECT_EQ(read({{"OSTAVEL_CAMERA", camera}}).camera, camera);
    }
    EXPECT_EQ(read({{"OSTAVEL_SHUTDOWN", "dry-run"}}).shutdown, ShutdownMode::DryRun);
    EXPECT_EQ(read({{"OSTAVEL_SHUTDOWN", "refuse"}}).shutdown, ShutdownMode::Refuse);
    // Only the exact words dry-run and refuse turn PowerOff away. A near miss such as DRY-RUN
    // gives the real shutdown mode, so a run that must not power off depends on the spelling.
    for (const char* other : {"", "dry", "DRY-RUN", "1"}) {
        EXPECT_EQ(read({{"OSTAVEL_SHUTDOWN", other}}).shutdown, ShutdownMode::PowerOff) << other;
    }
    EXPECT_TRUE(read({{"OSTAVEL_STARTUP_TIMING", "1"}}).reportStartupTime);
    EXPECT_FALSE(read({{"OSTAVEL_STARTUP_TIMING", "yes"}}).reportStartupTime);
    EXPECT_TRUE(read({{"OSTAVEL_QUIT_AFTER_SHOW", "1"}}).quitAfterShow);
    EXPECT_FALSE(read({{"OSTAVEL_QUIT_AFTER_SHOW", "0"}}).quitAfterShow);

    struct LogCase {
        const char* value;
        LogLevel threshold;
    };
    // Level names count in lower case only; DEBUG is an unknown word and gives Info, like an empty
    // value.
    for (const LogCase& c :
         {LogCase{"debug", LogLevel::Debug}, LogCase{"info", LogLevel::Info},
          LogCase{"warning", LogLevel::Warning}, LogCase{"error", LogLevel::Error},
          LogCase{"DEBUG", LogLevel::Info}, LogCase{"", LogLevel::Info}}) {
        EXPECT_EQ(read({{"OSTAVEL_LOG", c.value}}).logThreshold, c.threshold) << c.value;
    }

    EXPECT_EQ(defaults.recordQuotaMb, 2048);
    struct QuotaCase {
        const char* value;
        int megabytes;
    };
    // The whole text has to be a number of at least 1: 10MB is not read as 10, and 99999999999,
    // too large for a 32-bit int, gives the default instead of a wrapped value.
    for (const QuotaCase& c :
         {QuotaCase{"500", 500}, QuotaCase{"1", 1}, QuotaCase{"0", 2048}, QuotaCase{"-5", 2048},
          QuotaCase{"10MB", 2048}, QuotaCase{"", 2048}, QuotaCase{"99999999999", 2048}}) {
        EXPECT_EQ(read({{"OSTAVEL_RECORD_QUOTA_MB", c.value}}).recordQuotaMb, c.megabytes)
            << c.value;
    }
}

// TLS to the relay: its switch, a fingerprint (which means TLS too), and the port that goes
// with it unless one is given.
TEST(RunOptions, TheRelayInsideTls) {
    using Environment = std::map<std::string, std::string>;
    auto read = [](const Environment& environment) {
        return ReadRunOptions([&environment](const char* name) -> const char* {
            const auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        });
    };
    struct Case {
        Environment environment;
        bool tls;
        int port;
    };
    const std::string fingerprint(64, 'c');
    // The port follows TLS, 18001 without and 18443 with it, unless one is given. A given port
    // wins even when it equals the plain default, as 18001 with TLS shows, while a port that
    // cannot be read counts as not given. The switch takes "1" and not "yes".
    const std::vector<Case> cases = {
        {{}, false, 18001},
        {{{"OSTAVEL_RELAY_TLS", "1"}}, true, 18443},
        {{{"OSTAVEL_RELAY_TLS", "yes"}}, false, 18001},
        {{{"OSTAVEL_RELAY_FINGERPRINT", fingerprint}}, true, 18443},
        {{{"OSTAVEL_RELAY_TLS", "1"}, {"OSTAVEL_RELAY_PORT", "18001"}}, true, 18001},
        {{{"OSTAVEL_RELAY_TLS", "1"}, {"OSTAVEL_RELAY_PORT", "x"}}, true, 18443},
    };
    for (const Case& c : cases) {
        const RunOptions options = read(c.environment);
        EXPECT_EQ(options.RelayUsesTls(), c.tls);
        EXPECT_EQ(options.RelayPortInUse(), c.port);
    }
    // Reading does not check the fingerprint. If malformed text were dropped here, it would look
    // the same as no fingerprint, and that alone decides on TLS when the switch is not set.
    EXPECT_EQ(read({{"OSTAVEL_RELAY_FINGERPRINT", "not hex"}}).relayFingerprint, "not hex");
}

TEST(RunOptions, CertificateFingerprints) {
    // 32 bytes as pairs with colons, the value AA once in capitals and once in small letters,
    // since both are accepted.
    const std::string pairs =
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:"
        "dd:ee:ff";
    std::string bare;
    for (char c : pairs) {
        if (c != ':') {
            bare += c;
        }
    }
    for (const std::string& text : {pairs, bare}) {
        const auto parsed = ParseCertificateFingerprint(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ((*parsed)[0], 0x00);
        EXPECT_EQ((*parsed)[10], 0xaa);
        EXPECT_EQ((*parsed)[31], 0xff);
    }
    // Refused are 31 and 33 bytes, a last digit of g, a colon at either end, a doubled one and a
    // leading space. pairs.substr(3) starts after the first colon, so that text begins 00::11.
    for (const std::string& text :
         {std::string(), bare.substr(2), bare + "00", bare.substr(0, 63) + "g", ":" + bare,
          bare + ":", pairs.substr(0, 2) + "::" + pairs.substr(3), std::string(" ") + bare}) {
        EXPECT_FALSE(ParseCertificateFingerprint(text).has_value()) << text;
    }
}

// What the start-at-login entry carries: only what differs from the defaults, as options the
// command line reads back the same.
TEST(RunOptions, ArgumentsThatStartTheSameCamera) {
    RunOptions options;
    EXPECT_TRUE(RunOptionArguments(options).empty());
    options.camera = "/dev/video2";
    options.relayHost = "relay.example";
    // 18001 is the plain default and still has to be written out: with TLS on, a port left out
    // would be read back as 18443. relayPortSet marks it as chosen.
    options.relayPort = 18001;
    options.relayPortSet = true;
    options.relayTls = true;
    options.relayFingerprint = std::string(64, 'a');
    // Each option and its value are separate elements, and --relay-tls stands alone. The
    // comparison covers the order as well.
    const std::vector<std::string> expected = {
        "--camera", "/dev/video2", "--relay-host",        "relay.example",     "--relay-port",
        "18001",    "--relay-tls", "--relay-fingerprint", std::string(64, 'a')};
    EXPECT_EQ(RunOptionArguments(options), expected);
}

}  // namespace
