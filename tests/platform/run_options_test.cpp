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
    const std::vector<Case> cases = {
        {nullptr, nullptr, "localhost", 18001},
        {"relay.example", "19000", "relay.example", 19000},
        {"", "0", "localhost", 18001},
        {"h", "70000", "h", 18001},
        {"h", "12x", "h", 18001},
    };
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

// Every other variable, read from an environment of the test's own.
TEST(RunOptions, EveryVariableKeepsItsMeaningAndDefault) {
    using Environment = std::map<std::string, std::string>;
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

    for (const char* camera : {"demo", "none", "file:/tmp/frames.yuy2", "/dev/video3", ""}) {
        EXPECT_EQ(read({{"OSTAVEL_CAMERA", camera}}).camera, camera);
    }
    EXPECT_EQ(read({{"OSTAVEL_SHUTDOWN", "dry-run"}}).shutdown, ShutdownMode::DryRun);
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
    for (const QuotaCase& c :
         {QuotaCase{"500", 500}, QuotaCase{"1", 1}, QuotaCase{"0", 2048}, QuotaCase{"-5", 2048},
          QuotaCase{"10MB", 2048}, QuotaCase{"", 2048}, QuotaCase{"99999999999", 2048}}) {
        EXPECT_EQ(read({{"OSTAVEL_RECORD_QUOTA_MB", c.value}}).recordQuotaMb, c.megabytes)
            << c.value;
    }
}

}  // namespace
