// The program on a real X server (Xvfb), used with the mouse and the keyboard as a person
// uses it, through xdotool: every click goes to a screen position, never to a widget.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/auto_start.h"
#include "control_on_screen.h"
#include "e2e_support.h"
#include "support/desktop_exec.h"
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

// The locale's language decides the window's: English where it is English (as Qt reads
// LANGUAGE, LC_ALL, LC_MESSAGES and LANG), the Chinese texts everywhere else, C and POSIX too.
// The titles of the window, of the settings opened by a click and of a message box say it.
TEST(DesktopClicks, TheWindowSpeaksEnglishWhereTheLocaleIsEnglishAndChineseElsewhere) {
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.Name().c_str(), 1);
    struct Case {
        std::map<std::string, std::string> locale;
        std::string window;
        std::string settings;
        std::string messageBox;
    };
    const Case english{{}, "Ostavel Home Watch", "Settings", "Ostavel"};
    const Case chinese{{}, "Ostavel移动看家电脑端", "设置", "Ostavel移动看家"};
    auto with = [](Case c, std::map<std::string, std::string> locale) {
        c.locale = std::move(locale);
        return c;
    };
    const Case cases[] = {
        with(english, {{"LANG", "en_US.UTF-8"}}),
        with(english, {{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "en_GB:zh_CN"}}),
        with(chinese, {{"LANG", "zh_CN.UTF-8"}}),
        with(chinese, {{"LANG", "fr_FR.UTF-8"}}),
        with(chinese, {{"LANG", "C"}}),
        with(chinese, {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "POSIX"}}),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window + " " + c.locale.begin()->second);
        TempFolder dir;
        std::map<std::string, std::string> env = OnDisplay(display, 1);
        env["OSTAVEL_CAMERA"] = "none";  // a message box first
        env.insert(c.locale.begin(), c.locale.end());
        std::vector<std::string> unset;
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (c.locale.count(name) == 0) {
                unset.emplace_back(name);
            }
        }
        ProgramRun program(CopyProgram(dir.Path()), dir.Path(), env, {}, unset);
        ASSERT_TRUE(program.Started());
        const auto box = FindWindow(c.messageBox);
        ASSERT_TRUE(box.has_value()) << "no message box '" << c.messageBox << "'\n"
                                     << program.Stderr();
        // Keys go to the window under the pointer (Xvfb has no window manager to focus one).
        ASSERT_TRUE(RunCommand("xdotool mousemove --sync " + std::to_string(box->x + 20) + " " +
                               std::to_string(box->y + 20))
                        .has_value());
        ASSERT_TRUE(PressKeys("Return"));
        const auto window = FindWindow(c.window);
        ASSERT_TRUE(window.has_value()) << program.Stderr();
        ASSERT_TRUE(
            Click(ControlMiddle(*window, MainDialogTemplate(), MainWindowControl::SettingsButton)));
        EXPECT_TRUE(FindWindow(c.settings).has_value())
            << "no settings dialog '" << c.settings << "'";
        EXPECT_TRUE(program.TerminateCleanly()) << program.Stderr();
    }
    unsetenv("DISPLAY");
}

// 常见问题 opens the help page: the relay's (/help beside its phone page) while the camera is
// logged in, the installed one otherwise. As root no browser is started (Chromium refuses to
// run as root): the program says so, with the address. The desktop's opener is xdg-open; here
// one that writes down what it was given.
TEST(DesktopClicks, TheHelpButtonOpensTheRelaysHelpPageOrTheInstalledOne) {
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.Name().c_str(), 1);
    TempFolder tools;
    const fs::path opened = tools / "opened";
    {
        const std::string script = "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n";
        WriteFile(tools / "xdg-open", std::vector<uint8_t>(script.begin(), script.end()));
        fs::permissions(tools / "xdg-open", fs::perms::owner_all);
    }
    fs::create_directories(tools / "share/ostavel/help");
    WriteFile(tools / "share/ostavel/help/help.html", {'<', 'p', '>'});
    const bool asRoot = geteuid() == 0;

    FakeRelayServer relay;
    struct Case {
        const char* name;
        int relayPort;
        std::string page;
    };
    const Case cases[] = {
        {"logged in", relay.Port(), "http://127.0.0.1:8080/help?lang=zh"},
        {"no relay", 1, "file://" + (tools / "share/ostavel/help/help.html").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(opened);
        TempFolder dir;
        std::map<std::string, std::string> env = OnDisplay(display, c.relayPort);
        env["PATH"] = tools.Path().string() + ":" + std::getenv("PATH");
        env["XDG_DATA_DIRS"] = (tools / "share").string();
        ProgramRun program(CopyProgram(dir.Path()), dir.Path(), env);
        ASSERT_TRUE(program.Started());
        const auto window = FindWindow("Ostavel移动看家电脑端");
        ASSERT_TRUE(window.has_value()) << program.Stderr();
        if (c.relayPort != 1) {
            ASSERT_TRUE(WaitUntil(
                [&] { return program.Stderr().find("logged in to") != std::string::npos; }, 15000))
                << program.Stderr();
        }
        ASSERT_TRUE(
            Click(ControlMiddle(*window, MainDialogTemplate(), MainWindowControl::FaqButton)));
        if (asRoot) {
            EXPECT_TRUE(FindWindow("Ostavel移动看家").has_value()) << "no message box";
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return program.Stderr().find(
                               "no browser is started as root: the help page is " + c.page) !=
                           std::string::npos;
                },
                10000))
                << program.Stderr();
            EXPECT_FALSE(fs::exists(opened)) << "a browser was started as root";
        } else {
            EXPECT_TRUE(
                WaitUntil([&] { return fs::exists(opened) && ReadFile(opened).size() > 1; }, 10000))
                << program.Stderr();
            const auto bytes = ReadFile(opened);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.page + "\n");
        }
        EXPECT_TRUE(program.TerminateCleanly()) << program.Stderr();
    }
    unsetenv("DISPLAY");
}

// 开机自启动 clicked in the settings writes an entry that starts the same camera at login: the
// program with the options it was started with, in its working folder (its configuration and
// camera number lie there), however the session's environment and folder differ.
TEST(DesktopClicks, StartAtLoginStartsTheSameCameraWithTheSameOptions) {
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.Name().c_str(), 1);
    FakeRelayServer relay;
    relay.SetLoginReply(kProtocolVersion, 4242);
    TempFolder dir;
    TempFolder session;
    // The system's configuration folder, which this user may write (root may anyway).
    const fs::path systemFolder = session / "xdg";
    fs::create_directories(systemFolder);
    const std::map<std::string, std::string> desktop = {
        {"QT_QPA_PLATFORM", "xcb"},
        {"DISPLAY", display.Name()},
        {"XDG_CONFIG_DIRS", systemFolder.string()},
        {"XDG_CONFIG_HOME", (session / "config").string()}};
    const std::vector<std::string> none = {"OSTAVEL_CAMERA", "OSTAVEL_RELAY_HOST",
                                           "OSTAVEL_RELAY_PORT", "OSTAVEL_VIEWER_URL"};
    const fs::path program = CopyProgram(dir.Path());
    {
        ProgramRun first(program, dir.Path(), desktop,
                         {"--camera", "demo", "--relay-host", "127.0.0.1", "--relay-port",
                          std::to_string(relay.Port())},
                         none);
        ASSERT_TRUE(first.Started());
        const auto window = FindWindow("Ostavel移动看家电脑端");
        ASSERT_TRUE(window.has_value()) << first.Stderr();
        // The relay's number is kept at once.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto items = ReadConfigFile(dir / "kelvaroconfigfile.ini");
                return items && items->back() == "4242";
            },
            15000))
            << first.Stderr();
        ASSERT_TRUE(
            Click(ControlMiddle(*window, MainDialogTemplate(), MainWindowControl::SettingsButton)));
        const auto settings = FindWindow("设置");
        ASSERT_TRUE(settings.has_value());
        ASSERT_TRUE(Click(
            ControlMiddle(*settings, SettingsDialogTemplate(), SettingsControl::AutoStartSwitch)));
        EXPECT_TRUE(WaitUntil(
            [&] { return fs::exists(systemFolder / "autostart" / "OstavelAutoStart.desktop"); },
            10000));
        ASSERT_TRUE(
            Click(ControlMiddle(*settings, SettingsDialogTemplate(), SettingsControl::Cancel)));
        EXPECT_TRUE(first.TerminateCleanly()) << first.Stderr();
    }
    const auto bytes = ReadFile(systemFolder / "autostart" / "OstavelAutoStart.desktop");
    const std::string entry(bytes.begin(), bytes.end());
    EXPECT_EQ(ValueOfEntry(entry, "Path"), dir.Path().string());
    EXPECT_EQ(ValueOfEntry(entry, "TryExec"), program.string());
    const std::vector<std::string> command = SplitExec(ExecValueOfEntry(entry));
    ASSERT_EQ(command, (std::vector<std::string>{program.string(), "--camera", "demo",
                                                 "--relay-host", "127.0.0.1", "--relay-port",
                                                 std::to_string(relay.Port())}));

    // The login: the session's environment without the options, its own folder; the entry
    // says where and how.
    ProgramRun atLogin(command.front(), ValueOfEntry(entry, "Path"), desktop,
                       std::vector<std::string>(command.begin() + 1, command.end()), none);
    ASSERT_TRUE(relay.WaitForConnections(2, 15000)) << atLogin.Stderr();
    ASSERT_TRUE(relay.WaitForRecords(1, 15000)) << atLogin.Stderr();
    const RelayMessage login = relay.Records(1).front().message;
    EXPECT_TRUE(login.Is(RelayMessageType::Login));
    EXPECT_EQ(login.Cid(), "4242") << "the camera came back with another number";
    EXPECT_TRUE(atLogin.TerminateCleanly()) << atLogin.Stderr();
    unsetenv("DISPLAY");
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
