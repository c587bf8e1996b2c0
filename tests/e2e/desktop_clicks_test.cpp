// The program on a real X server (Xvfb), used with the mouse and the keyboard as a person
// uses it, through xdotool: every click goes to a screen position, never to a widget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "e2e_support.h"
#include "support/fake_relay_server.h"
#include "ui/templates/dialog_builder.h"
#include "ui/templates/dialog_templates.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr int kViewPasswordItem = 17;

// An X server of its own on a free display number, ended with the test.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            return;
        }
        const std::string fdText = std::to_string(pipeFds[1]);
        pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1280x1024x24",
                   "-dpi", "96", "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeFds[1]);
        std::string number;
        char c = 0;
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(pipeFds[0]);
        if (!number.empty()) {
            name = ":" + number;
        }
    }
    ~VirtualDisplay() { Stop(SIGTERM); }
    // The server gone at once, as when a session ends or the server dies.
    void Kill() { Stop(SIGKILL); }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    std::string name;  // empty when the server did not start

  private:
    void Stop(int signalNumber) {
        if (pid > 0) {
            kill(pid, signalNumber);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    pid_t pid = -1;
};

// Runs a command on the test's display; its standard output, or nothing when it failed.
std::optional<std::string> Run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    std::array<char, 256> buffer{};
    size_t got = 0;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    return pclose(pipe) == 0 ? std::optional<std::string>(output) : std::nullopt;
}

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// The top left corner of the first visible window with exactly this title, waiting for it.
std::optional<ScreenPoint> FindWindow(const std::string& title) {
    const auto id =
        Run("timeout 15 xdotool search --sync --onlyvisible --name '^" + title + "$' | head -n 1");
    if (!id || id->empty()) {
        return std::nullopt;
    }
    const auto geometry = Run("xdotool getwindowgeometry --shell " + *id);
    if (!geometry) {
        return std::nullopt;
    }
    ScreenPoint corner;
    std::istringstream lines(*geometry);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("X=", 0) == 0) {
            corner.x = std::stoi(line.substr(2));
        } else if (line.rfind("Y=", 0) == 0) {
            corner.y = std::stoi(line.substr(2));
        }
    }
    return corner;
}

// Where a person clicks a control: the middle of the rectangle its template gives it, at the
// scale of a 96 DPI screen.
ScreenPoint ControlMiddle(ScreenPoint window, const DialogTemplate& dialogTemplate, int id) {
    const ControlTemplate* control = FindControl(dialogTemplate, id);
    EXPECT_NE(control, nullptr) << id;
    const DialogBaseUnits base =
        BaseUnitsForFont(dialogTemplate.fontFace, dialogTemplate.fontPointSize);
    const QRect rect = DialogRectToPixels(control->rect, base, 1.0);
    return {window.x + rect.center().x(), window.y + rect.center().y()};
}

bool Click(ScreenPoint point) {
    return Run("xdotool mousemove --sync " + std::to_string(point.x) + " " +
               std::to_string(point.y) + " click 1")
        .has_value();
}

bool Type(const std::string& text) {
    return Run("xdotool type --delay 30 '" + text + "'").has_value();
}

TEST(DesktopClicks, SettingsButtonPasswordAndSaveByMouseStoreThePassword) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name.c_str(), 1);
    TempFolder dir;
    ProgramRun program(CopyProgram(dir.path()), dir.path(),
                       {{"QT_QPA_PLATFORM", "xcb"},
                        {"DISPLAY", display.name},
                        {"OSTAVEL_CAMERA", "demo"},
                        {"OSTAVEL_RELAY_HOST", "127.0.0.1"},
                        {"OSTAVEL_RELAY_PORT", "1"}});
    ASSERT_TRUE(program.started());

    const auto mainWindow = FindWindow("Ostavel移动看家电脑端");
    ASSERT_TRUE(mainWindow.has_value()) << program.Stderr();
    ASSERT_TRUE(
        Click(ControlMiddle(*mainWindow, MainDialogTemplate(), MainWindowControl::SettingsButton)));

    const auto settings = FindWindow("设置");
    ASSERT_TRUE(settings.has_value()) << "the settings button did not open the dialog";
    const DialogTemplate& settingsTemplate = SettingsDialogTemplate();
    ASSERT_TRUE(Click(ControlMiddle(*settings, settingsTemplate, SettingsControl::PasswordRadio)));
    ASSERT_TRUE(Click(ControlMiddle(*settings, settingsTemplate, SettingsControl::PasswordEdit)));
    ASSERT_TRUE(Type("x9pass"));
    ASSERT_TRUE(Click(ControlMiddle(*settings, settingsTemplate, SettingsControl::ConfirmEdit)));
    ASSERT_TRUE(Type("x9pass"));
    ASSERT_TRUE(Click(ControlMiddle(*settings, settingsTemplate, SettingsControl::Save)));

    // Save writes the file at once, before its message box is answered.
    const fs::path config = dir / "kelvaroconfigfile.ini";
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto items = ReadConfigFile(config);
            return items && (*items)[kViewPasswordItem - 1] == "x9pass";
        },
        10000))
        << "the typed password is not in the configuration file";
    EXPECT_TRUE(program.TerminateCleanly()) << program.Stderr();
    const auto items = ReadConfigFile(config);
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ((*items)[kViewPasswordItem - 1], "x9pass");
    unsetenv("DISPLAY");
}

// The X server going away (the session ended) ends the program through Qt's exit; it still
// leaves in order: the relay hears the logout and the configuration is written.
TEST(DisplayLoss, TheProgramLeavesInOrderWhenTheXServerDies) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    FakeRelayServer relay;
    TempFolder dir;
    ProgramRun program(CopyProgram(dir.path()), dir.path(),
                       {{"QT_QPA_PLATFORM", "xcb"},
                        {"DISPLAY", display.name},
                        {"OSTAVEL_CAMERA", "demo"},
                        {"OSTAVEL_RELAY_HOST", "127.0.0.1"},
                        {"OSTAVEL_RELAY_PORT", std::to_string(relay.Port())}});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(relay.WaitForRecords(1, 15000)) << program.Stderr();
    // The window has handled the login once the receiver answers a keep-alive.
    ASSERT_TRUE(relay.SendRecord(MakeMessage(RelayMessageType::PLAYERKEEPLIVE)));
    ASSERT_TRUE(WaitFor(
        [&] { return program.Stdout().find("recv PLAYERKEEPLIVE msg") != std::string::npos; },
        10000));
    const fs::path config = dir / "kelvaroconfigfile.ini";
    fs::remove(config);

    display.Kill();
    ASSERT_TRUE(program.WaitExit(15000).has_value()) << "still running without a display";
    ASSERT_TRUE(relay.WaitForPeerClosed());
    EXPECT_TRUE(relay.Records().back().message.Is(RelayMessageType::Logout)) << program.Stderr();
    const auto items = ReadConfigFile(config);
    ASSERT_TRUE(items.has_value()) << program.Stderr();
    EXPECT_EQ(items->back(), "1000");
    EXPECT_NE(program.Stderr().find("closing in order"), std::string::npos) << program.Stderr();
}

}  // namespace
