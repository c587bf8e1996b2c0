// build/ostavel-relay as an operator runs it: --help, a configuration file, bad options, a
// database that cannot be opened, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "camera_client.h"
#include "smtp_sink.h"
#include "support/child_process.h"
#include "test_relay.h"

namespace {

namespace fs = std::filesystem;

int ExitCode(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

int ListeningPort(const std::string& log) {
    const std::string marker = "listening for cameras on 127.0.0.1:";
    const size_t at = log.find(marker);
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + marker.size()));
}

TEST(RelayProgram, HelpListsTheOptionsAndLeavesTheAdvancedOnesOutVersionSaysItsVersion) {
    ScratchDir dir;
    ChildProcess relay(OSTAVEL_RELAY, {"--help"}, dir.Path() / "relay");
    EXPECT_EQ(ExitCode(relay.WaitExit(10000)), 0);
    const std::string help = relay.Stdout();
    for (const char* option :
         {"--camera-port", "--bind", "--data-dir", "--config", "--protocol-version", "--keep-days",
          "--keep-mb", "--smtp-url", "--smtp-user", "--smtp-password-file", "--mail-from"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(help.find("--mail-retry-first-ms"), std::string::npos);

    ChildProcess version(OSTAVEL_RELAY, {"--version"}, dir.Path() / "version");
    EXPECT_EQ(ExitCode(version.WaitExit(10000)), 0);
    EXPECT_EQ(version.Stdout(), "ostavel-relay " OSTAVEL_VERSION "\n");
}

TEST(RelayProgram, ReadsItsConfigurationFileAndStopsCleanlyOnSigterm) {
    ScratchDir dir;
    const fs::path config = dir.Path() / "relay.conf";
    std::ofstream(config) << "# a comment\nbind = 127.0.0.1\ncamera-port = 0\nhttp-port = 0\n"
                          << "data-dir = " << (dir.Path() / "state").string() << "\n"
                          << "password-hash-cost = minimal\nlog-level = debug\n";
    ChildProcess relay(OSTAVEL_RELAY, {"--config", config.string()}, dir.Path() / "relay");
    ASSERT_TRUE(WaitUntil([&] { return ListeningPort(relay.Stderr()) > 0; }, 10000))
        << relay.Stderr();
    CameraClient camera(ListeningPort(relay.Stderr()));
    const int32_t cid = camera.LogIn().value_or(0);
    ASSERT_GE(cid, kFirstDrawnCid);
    EXPECT_TRUE(fs::exists(dir.Path() / "state" / "relay.db"));
    EXPECT_EQ(ExitCode(relay.Terminate()), 0);
    EXPECT_TRUE(camera.WaitClosed());
    const std::string log = relay.Stderr();
    EXPECT_NE(log.find("CID " + std::to_string(cid) + " (new) logged in"), std::string::npos)
        << log;
    EXPECT_NE(log.find("the relay stops"), std::string::npos);
    // Time, level and area on every line.
    EXPECT_NE(log.find(" info camera: CID " + std::to_string(cid)), std::string::npos);
    EXPECT_EQ(log.find('-'), 4u) << "a line starts with the date";
}

TEST(RelayProgram, RefusesToStartWithAClearMessage) {
    ScratchDir dir;
    const fs::path blocked = dir.Path() / "blocked";
    fs::create_directories(blocked / "relay.db");  // a folder where the database should be
    const fs::path notDatabase = dir.Path() / "garbage";
    fs::create_directories(notDatabase);
    std::ofstream(notDatabase / "relay.db") << std::string(4096, 'x');
    const fs::path badConfig = dir.Path() / "bad.conf";
    std::ofstream(badConfig) << "camera-prot = 18001\n";
    const fs::path passwordInUrl = dir.Path() / "state";
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--data-dir", blocked.string()}, 1, (blocked / "relay.db").string()},
        {{"--data-dir", notDatabase.string()}, 1, (notDatabase / "relay.db").string()},
        {{"--data-dir", passwordInUrl.string(), "--config", badConfig.string()}, 2, "camera-prot"},
        {{"--data-dir", passwordInUrl.string(), "--config", (dir.Path() / "missing.conf").string()},
         2,
         "missing.conf"},
        {{"--camera-port", "70000"}, 2, "camera-port"},
        {{"--data-dir", passwordInUrl.string(), "--smtp-url", "smtp://me:secret@mail.example.org"},
         2,
         "--smtp-password-file"},
        {{"--data-dir", passwordInUrl.string(), "--smtp-url", "http://mail.example.org"},
         2,
         "smtp://"},
        {{"--data-dir", passwordInUrl.string(), "--mail-from", "a@b.org\r\nBcc: c@d.org"},
         2,
         "--mail-from"},
        {{"--data-dir", passwordInUrl.string(), "--smtp-url", "smtp://127.0.0.1:1",
          "--smtp-password-file", (dir.Path() / "no-such-file").string()},
         1,
         "no-such-file"},
        {{"--data-dir", passwordInUrl.string(), "--tls-cert", (dir.Path() / "cert.pem").string()},
         2,
         "--tls-key"},
        {{"--data-dir", passwordInUrl.string(), "--tls-cert", (dir.Path() / "cert.pem").string(),
          "--tls-key", (dir.Path() / "key.pem").string()},
         1,
         "cert.pem"},
        {{"--data-dir", passwordInUrl.string(), "--camera-tls-port", "18443"},
         2,
         "--camera-tls-port needs --tls-cert"},
        {{"--data-dir", passwordInUrl.string(), "--max-connections-per-address", "-1"},
         2,
         "--max-connections-per-address"},
        // Cluster mode: a password in the NATS address, a name that cannot travel in a subject,
        // leases that end before they are renewed, and no NATS server there.
        {{"--data-dir", passwordInUrl.string(), "--nats", "nats://relay:secret@127.0.0.1:4222"},
         2,
         "--nats-creds"},
        {{"--data-dir", passwordInUrl.string(), "--nats", "nats://127.0.0.1:4222", "--node-name",
          "relay.one"},
         2,
         "--node-name"},
        {{"--data-dir", passwordInUrl.string(), "--nats", "nats://127.0.0.1:4222",
          "--cluster-lease-ms", "100", "--cluster-lease-renew-ms", "200"},
         2,
         "--cluster-lease-ms"},
        {{"--data-dir", passwordInUrl.string(), "--nats",
          "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort())},
         1,
         "cannot connect to NATS at nats://127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(),
                         {"--bind", "127.0.0.1", "--camera-port", "0", "--http-port", "0"});
        if (c.message == "camera-port") {
            arguments = c.arguments;
        }
        ChildProcess relay(OSTAVEL_RELAY, arguments, dir.Path() / "relay");
        EXPECT_EQ(ExitCode(relay.WaitExit(10000)), c.exitCode) << relay.Stderr();
        EXPECT_NE(relay.Stderr().find(c.message), std::string::npos) << relay.Stderr();
        EXPECT_EQ(relay.Stderr().find("secret"), std::string::npos);
    }
}

}  // namespace
