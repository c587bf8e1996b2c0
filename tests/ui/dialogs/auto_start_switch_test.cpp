// The settings dialog's start-at-login switch over the real entries in temporary system and
// user autostart folders.
#include "ui/dialogs/auto_start_switch.h"

#include <unistd.h>

#include <QPushButton>
#include <filesystem>

#include "config/auto_start.h"
#include "platform/program_folder.h"
#include "settings_fixture.h"
#include "support/desktop_exec.h"
#include "support/environment.h"
#include "support/text_file.h"
#include "ui/templates/dialog_static.h"

namespace fs = std::filesystem;

namespace {

class AutoStartTest : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        configDir = fs::path(directory) / "xdg";
        fs::create_directories(configDir);
        folder = (configDir / "autostart").string() + "/";
        entry = configDir / "autostart" / kAutoStartEntryName;
        userFolder = (fs::path(directory) / "config-home" / "autostart").string() + "/";
        userEntry = fs::path(userFolder) / kAutoStartEntryName;
        environment.Set("XDG_CONFIG_DIRS", configDir.string() + ":/etc/xdg");
        // Never the real user's folder.
        environment.Set("XDG_CONFIG_HOME", (fs::path(directory) / "config-home").string());
    }

    // A folder no process can create files in, root included: it lies under a regular file.
    std::string BlockedFolder() {
        const fs::path file = fs::path(directory) / "plain-file";
        WriteTextFile(file, "x");
        return (file / "autostart").string() + "/";
    }

    fs::path configDir;
    std::string folder;
    fs::path entry;
    std::string userFolder;
    fs::path userEntry;
    ScopedEnvironment environment;
};

// The main window's side, as the integrator wires it.
struct SystemHost : RecordingHost {
    bool IsAutoStartEnabled() override { return IsAutoStartEnabledForProgram(); }
    void EnableAutoStart() override { EnableAutoStartForProgram({"--camera", "demo"}); }
    void DisableAutoStart() override { DisableAutoStartForProgram(nullptr); }
};

}  // namespace

TEST_F(AutoStartTest, TheDialogSwitchesTheRealEntry) {
    SystemHost system;
    SettingsDialog dialog(system);
    QPushButton* toggle = dialog.Controls().Button(SettingsControl::AutoStartSwitch);
    DialogStatic* state = dialog.Controls().Static(SettingsControl::AutoStartState);
    EXPECT_EQ(state->Text(), QString::fromUtf8("当前状态：没有开机自启动"));

    toggle->click();
    EXPECT_EQ(dialog.AutoStartEnabled(), 1);
    EXPECT_EQ(state->Text(), QString::fromUtf8("当前状态：已经开机自启动"));
    EXPECT_EQ(toggle->text(), QString::fromUtf8("点击取消开机自启动"));
    // This program, with the options it was given, in the folder it runs in.
    const std::string text = ReadTextFile(entry);
    const std::vector<std::string> command = SplitExec(ExecValueOfEntry(text));
    EXPECT_EQ(command, (std::vector<std::string>{ProgramFilePath(), "--camera", "demo"}));
    EXPECT_EQ(access(command.at(0).c_str(), X_OK), 0);
    EXPECT_EQ(ValueOfEntry(text, "TryExec"), ProgramFilePath());
    EXPECT_EQ(ValueOfEntry(text, "Path"), fs::current_path().string());

    toggle->click();
    EXPECT_EQ(dialog.AutoStartEnabled(), 0);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(state->Text(), QString::fromUtf8("当前状态：没有开机自启动"));
    EXPECT_EQ(toggle->text(), QString::fromUtf8("点击打开开机自启动"));
    EXPECT_TRUE(messages.empty());

    // Removed behind the dialog's back: the delete fails, the texts follow the entry.
    toggle->click();
    ASSERT_EQ(dialog.AutoStartEnabled(), 1);
    fs::remove(entry);
    toggle->click();
    EXPECT_EQ(messages, std::vector<std::string>{kAutoStartDisableFailedText});
    EXPECT_EQ(dialog.AutoStartEnabled(), 0);
    EXPECT_EQ(state->Text(), QString::fromUtf8("当前状态：没有开机自启动"));
}

// A system folder this user may not write (here not even root may): the switch acts on the
// user's own entry.
TEST_F(AutoStartTest, WithoutRightsOnTheSystemFolderTheUsersEntryIsSwitched) {
    const std::string blocked = BlockedFolder();
    // blocked is "<file>/autostart/": XDG_CONFIG_DIRS names the file.
    environment.Set("XDG_CONFIG_DIRS", fs::path(blocked).parent_path().parent_path().string());
    ASSERT_EQ(SystemAutoStartFolder(), blocked);
    SystemHost system;
    SettingsDialog dialog(system);
    QPushButton* toggle = dialog.Controls().Button(SettingsControl::AutoStartSwitch);
    DialogStatic* state = dialog.Controls().Static(SettingsControl::AutoStartState);
    EXPECT_EQ(dialog.AutoStartEnabled(), 0);

    toggle->click();
    EXPECT_EQ(dialog.AutoStartEnabled(), 1);
    EXPECT_EQ(state->Text(), QString::fromUtf8("当前状态：已经开机自启动"));
    EXPECT_EQ(SplitExec(ExecValueOfEntry(ReadTextFile(userEntry))),
              (std::vector<std::string>{ProgramFilePath(), "--camera", "demo"}));

    toggle->click();
    EXPECT_EQ(dialog.AutoStartEnabled(), 0);
    EXPECT_FALSE(fs::exists(userEntry));
    EXPECT_EQ(state->Text(), QString::fromUtf8("当前状态：没有开机自启动"));
    EXPECT_TRUE(messages.empty());
}

// Neither folder can be written: the state and the texts stay true.
TEST_F(AutoStartTest, NoFolderToWriteLeavesTheStateAndTheTextsTrue) {
    const std::string blocked = BlockedFolder();
    environment.Set("XDG_CONFIG_DIRS", fs::path(blocked).parent_path().parent_path().string());
    environment.Set("XDG_CONFIG_HOME", fs::path(blocked).parent_path().string());
    SystemHost system;
    SettingsDialog dialog(system);
    dialog.Controls().Button(SettingsControl::AutoStartSwitch)->click();
    EXPECT_EQ(dialog.AutoStartEnabled(), 0);
    EXPECT_EQ(dialog.Controls().Static(SettingsControl::AutoStartState)->Text(),
              QString::fromUtf8("当前状态：没有开机自启动"));
    EXPECT_EQ(dialog.Controls().Button(SettingsControl::AutoStartSwitch)->text(),
              QString::fromUtf8("点击打开开机自启动"));
    EXPECT_TRUE(messages.empty());
}

// The system-wide entry, in a folder a user may not change, is turned off for this user alone.
TEST_F(AutoStartTest, ASystemEntryAUserMayNotDeleteIsTurnedOffForThatUser) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root may change any folder";
    }
    ASSERT_TRUE(EnableAutoStart(folder, {"/opt/ostavel"}));
    fs::permissions(configDir / "autostart", fs::perms::owner_read | fs::perms::owner_exec |
                                                 fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
    SystemHost system;
    SettingsDialog dialog(system);
    ASSERT_EQ(dialog.AutoStartEnabled(), 1);
    dialog.Controls().Button(SettingsControl::AutoStartSwitch)->click();
    fs::permissions(configDir / "autostart", fs::perms::owner_all);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(dialog.AutoStartEnabled(), 0);
    EXPECT_EQ(dialog.Controls().Static(SettingsControl::AutoStartState)->Text(),
              QString::fromUtf8("当前状态：没有开机自启动"));
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(ValueOfEntry(ReadTextFile(userEntry), "Hidden"), "true");
}
