// The program on a real X server (Xvfb), used with the mouse and the keyboard as a person
// uses it, through xdotool: every click goes to a screen position, never to a widget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "control_on_screen.h"
#include "e2e_support.h"
#include "support/environment.h"
#include "support/fake_relay_server.h"
#include "support/virtual_display.h"
#include "ui/templates/dialog_templates.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr int kViewPasswordItem = 17;

// The program's environment on the test's X server, with the demo camera and the relay at
// relayPort.
std::map<std::string, std::string> OnDisplay(const VirtualDisplay& display, int relayPort) {
    return {{"QT_QPA_PLATFORM", "xcb"},          {"DISPLAY", display.Name()},
            {"OSTAVEL_CAMERA", "demo"},          {"OSTAVEL_LOG", "debug"},
            {"OSTAVEL_RELAY_HOST", "127.0.0.1"}, {"OSTAVEL_RELAY_PORT", std::to_string(relayPort)}};
}

TEST(DesktopClicks, SettingsButtonPasswordAndSaveByMouseStoreThePassword) {
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    ScopedEnvironment environment;
    environment.Set("DISPLAY", display.Name());
    TempFolder dir;
    ProgramRun program(CopyProgram(dir.Path()), dir.Path(), OnDisplay(display, 1));
    ASSERT_TRUE(program.Started());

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
    EXPECT_TRUE(WaitUntil(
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
}

// The X server going away (the session ended) ends the program through Qt's exit; it still
// leaves in order: the relay hears the logout and the configuration is written.
TEST(DisplayLoss, TheProgramLeavesInOrderWhenTheXServerDies) {
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    FakeRelayServer relay;
    TempFolder dir;
    ProgramRun program(CopyProgram(dir.Path()), dir.Path(), OnDisplay(display, relay.Port()));
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(relay.WaitForRecords(1, 15000)) << program.Stderr();
    // The window has handled the login once the receiver answers a keep-alive.
    ASSERT_TRUE(relay.SendRecord(MakeMessage(RelayMessageType::PlayerKeepAlive)));
    ASSERT_TRUE(WaitUntil(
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
