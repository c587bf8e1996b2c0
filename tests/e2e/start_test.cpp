// Starting the built program as a user does from a terminal or the menu: the command line,
// and one program per working folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "e2e_support.h"
#include "support/fake_relay_server.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr int kStartMs = 15000;
constexpr int kExitMs = 10000;

const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

std::string Diagnostics(ProgramRun& run) {
    return "stdout:\n" + run.Stdout() + "\nstderr:\n" + run.Stderr();
}

int ExitCode(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

class StartTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.Path().empty());
        program = CopyProgram(dir.Path());
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
    }

    // Started with the demo camera and no relay server, in the test's folder or another one,
    // with the lock and the socket in a runtime folder of the test's own.
    std::unique_ptr<ProgramRun> StartWindow(const fs::path& folder) {
        return std::make_unique<ProgramRun>(program, folder,
                                            std::map<std::string, std::string>{
                                                {"OSTAVEL_CAMERA", "demo"},
                                                {"OSTAVEL_RELAY_HOST", "127.0.0.1"},
                                                {"OSTAVEL_RELAY_PORT", "1"},
                                                {"OSTAVEL_STARTUP_TIMING", "1"},
                                                {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                            });
    }
    static bool WindowShown(ProgramRun& run) {
        return WaitUntil(
            [&] { return run.Stderr().find("to the window shown") != std::string::npos; },
            kStartMs);
    }

    TempFolder dir;
    fs::path program;
};

// Without any display: these are answered before Qt looks for one, and nothing is written.
TEST_F(StartTest, HelpVersionAndUsageErrorsNeedNoDisplay) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string stdoutStart;
        std::string stderrPart;
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, "ostavel 1.0\n", ""},
        {{"-v"}, 0, "ostavel 1.0\n", ""},
        {{"--help"}, 0, "Usage: ostavel [options]\n", ""},
        {{"--camera", "demo", "-h"}, 0, "Usage: ostavel [options]\n", ""},
        {{"--relay-port", "0"}, 2, "", "--relay-port needs a number from 1 to 65535"},
        {{"--relay-port"}, 2, "", "Try 'ostavel --help'"},
    };
    for (const Case& c : cases) {
        ProgramRun run(program, dir.Path(), {}, c.arguments, kNoDisplay);
        EXPECT_EQ(ExitCode(run.WaitExit(kExitMs)), c.exitCode) << Diagnostics(run);
        EXPECT_EQ(run.Stdout().rfind(c.stdoutStart, 0), 0u) << Diagnostics(run);
        EXPECT_NE(run.Stderr().find(c.stderrPart), std::string::npos) << Diagnostics(run);
        EXPECT_FALSE(fs::exists(dir / "kelvaroconfigfile.ini"));
    }
}

// The camera and the relay from the command line, over an environment that names others.
TEST_F(StartTest, OptionsWinOverTheEnvironment) {
    WriteFile(dir / "camera.bgr", BottomUpBgrFrame([](int, int) { return Rgb{90, 90, 90}; }));
    FakeRelayServer relay;
    ProgramRun run(program, dir.Path(),
                   {{"OSTAVEL_CAMERA", "none"},
                    {"OSTAVEL_RELAY_HOST", "127.0.0.1"},
                    {"OSTAVEL_RELAY_PORT", "1"}},
                   {"--camera", "file:" + (dir / "camera.bgr").string(), "--relay-port",
                    std::to_string(relay.Port())});
    // The relay link runs only with a camera: the login shows that both options took effect.
    ASSERT_TRUE(relay.WaitForRecords(1, kStartMs)) << Diagnostics(run);
    EXPECT_TRUE(relay.Records().front().message.Is(RelayMessageType::Login));
    EXPECT_TRUE(run.TerminateCleanly()) << Diagnostics(run);
}

// The second start in a folder says so and ends; the first brings its window to the front and
// runs on. Another folder is another program.
TEST_F(StartTest, OneProgramPerWorkingFolder) {
    auto first = StartWindow(dir.Path());
    ASSERT_TRUE(WindowShown(*first)) << Diagnostics(*first);

    auto second = StartWindow(dir.Path());
    EXPECT_EQ(ExitCode(second->WaitExit(kExitMs)), 0) << Diagnostics(*second);
    EXPECT_NE(second->Stderr().find("Ostavel already runs in " + dir.Path().string() +
                                    " (process " + std::to_string(first->Pid()) +
                                    "); its window was brought to the front."),
              std::string::npos)
        << Diagnostics(*second);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return first->Stderr().find("the window was brought to the front") != std::string::npos;
        },
        kExitMs))
        << Diagnostics(*first);
    EXPECT_TRUE(first->Running());

    fs::create_directories(dir / "elsewhere");
    auto elsewhere = StartWindow(dir / "elsewhere");
    EXPECT_TRUE(WindowShown(*elsewhere)) << Diagnostics(*elsewhere);
    EXPECT_TRUE(elsewhere->TerminateCleanly()) << Diagnostics(*elsewhere);
    EXPECT_TRUE(first->TerminateCleanly()) << Diagnostics(*first);
    // Ended in order, they leave nothing in the runtime folder.
    EXPECT_TRUE(fs::is_empty(dir / "runtime"));
}

// A run that was killed leaves its lock file and socket behind; the next start takes them over.
TEST_F(StartTest, AKilledRunDoesNotBlockTheNextStart) {
    auto crashed = StartWindow(dir.Path());
    ASSERT_TRUE(WindowShown(*crashed)) << Diagnostics(*crashed);
    crashed->Signal(SIGKILL);
    ASSERT_TRUE(crashed->WaitExit(kExitMs));
    ASSERT_FALSE(fs::is_empty(dir / "runtime"));

    auto next = StartWindow(dir.Path());
    ASSERT_TRUE(WindowShown(*next)) << Diagnostics(*next);
    // And it is the one a later start reaches.
    auto later = StartWindow(dir.Path());
    EXPECT_EQ(ExitCode(later->WaitExit(kExitMs)), 0) << Diagnostics(*later);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return next->Stderr().find("the window was brought to the front") != std::string::npos;
        },
        kExitMs))
        << Diagnostics(*next);
    EXPECT_TRUE(next->TerminateCleanly()) << Diagnostics(*next);
}

// Installed where users may not write (as /usr/bin): the pictures go to the user's data folder.
TEST_F(StartTest, AProgramInAFolderUsersMayNotWriteKeepsPicturesInTheDataFolder) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root may write in any folder";
    }
    fs::create_directories(dir / "bin");
    const fs::path installed = dir / "bin" / "ostavel";
    fs::copy_file(program, installed);
    fs::permissions(dir / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    ProgramRun run(installed, dir.Path(),
                   {{"OSTAVEL_CAMERA", "demo"},
                    {"OSTAVEL_RELAY_HOST", "127.0.0.1"},
                    {"OSTAVEL_RELAY_PORT", "1"},
                    {"XDG_DATA_HOME", (dir / "data").string()}});
    const fs::path data = dir / "data" / "ostavel";
    EXPECT_TRUE(WaitUntil([&] { return fs::is_directory(data); }, kStartMs)) << Diagnostics(run);
    EXPECT_TRUE(WaitUntil(
        [&] { return run.Stderr().find(data.string() + "/record/") != std::string::npos; },
        kStartMs))
        << Diagnostics(run);
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(run.TerminateCleanly()) << Diagnostics(run);
    fs::permissions(dir / "bin", fs::perms::owner_all);
}

// Installed in /usr/bin and run by root, who may write there: the alarm pictures still go to
// the user's data folder, and nothing is written beside the program. /usr/bin is a folder of
// the test's own here, bound over the real one in a mount namespace of the program's own.
TEST_F(StartTest, AnInstalledProgramNeverWritesBesideItselfAlsoWhereItMay) {
    if (geteuid() != 0 || system("unshare --mount --propagation private true 2>/dev/null") != 0) {
        GTEST_SKIP() << "binding a folder over /usr/bin needs root and mount namespaces";
    }
    const fs::path bin = dir / "usr-bin";
    fs::create_directories(bin);
    fs::copy_file(program, bin / "ostavel");
    const std::string camera = WriteSceneChangeCamera(dir / "camera.yuy2");
    ProgramRun run("/usr/bin/unshare", dir.Path(),
                   {{"OSTAVEL_CAMERA", camera},
                    {"OSTAVEL_RELAY_HOST", "127.0.0.1"},
                    {"OSTAVEL_RELAY_PORT", "1"},
                    {"XDG_DATA_HOME", (dir / "data").string()}},
                   {"--mount", "--propagation", "private", "sh", "-c",
                    "mount --bind \"$0\" /usr/bin && exec /usr/bin/ostavel", bin.string()});
    const fs::path record = dir / "data" / "ostavel" / "record";
    auto alarmKept = [&] {
        if (!fs::is_directory(record)) {
            return false;
        }
        for (const auto& folder : fs::directory_iterator(record)) {
            if (fs::exists(folder.path() / "19.jpg")) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil(alarmKept, 40000)) << Diagnostics(run);
    EXPECT_NE(run.Stderr().find("/usr/bin/ is where programs are installed: alarm pictures go to " +
                                (dir / "data" / "ostavel").string() + "/record/"),
              std::string::npos)
        << Diagnostics(run);
    EXPECT_TRUE(run.TerminateCleanly()) << Diagnostics(run);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(bin)) {
        beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"ostavel"}) << "written beside the program";
}

}  // namespace
