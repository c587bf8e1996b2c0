// Start at login: the entry in a temporary system autostart folder, read back the way the
// desktop reads it.
#include "config/auto_start.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/desktop_exec.h"
#include "support/environment.h"
#include "support/temp_folder.h"
#include "support/text_file.h"

// RunProgram passes this on, so the started program gets the same environment as the test process.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Runs the program with no shell in between, in workingFolder, as the session's autostart
// does.
int RunProgram(const std::vector<std::string>& arguments, const std::string& workingFolder = {}) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        // The pointers refer to the caller's strings, which outlive the call. The cast only
        // satisfies the signature; the strings are not modified.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workingFolder.empty()) {
        // Changes the folder in the child only, so the test process keeps its own working
        // directory.
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A value of the string type as the desktop reads it: "\\\\" is a backslash ("\\s" and the
// others do not occur in what the program writes).
std::string UnescapedString(const std::string& value) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
            ++i;
        }
        text += value[i];
    }
    return text;
}

// desktop-file-validate's exit code and what it said.
int Validate(const fs::path& entry, std::string& output) {
    const std::string command = "desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[512];
    size_t got = 0;
    // Reads to the end before pclose, which waits for the tool; a tool with much to say could
    // otherwise block on a full pipe.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own configuration folder with the autostart path below it. That subfolder is
// deliberately not created, so tests can see whether enabling makes it.
class AutoStartTest : public testing::Test {
  protected:
    void SetUp() override {
        // With an empty path the folders below would be created relative to the working directory.
        ASSERT_FALSE(temp.Path().empty());
        directory = temp.Path().string();
        configDir = temp / "xdg";
        fs::create_directories(configDir);
        // The closing slash matches the form AutoStartFolderFor returns.
        folder = (configDir / "autostart").string() + "/";
        entry = configDir / "autostart" / kAutoStartEntryName;
    }

    // A folder no process can create files in, root included: it lies under a regular file.
    std::string BlockedFolder() {
        const fs::path file = fs::path(directory) / "plain-file";
        WriteTextFile(file, "x");
        return (file / "autostart").string() + "/";
    }

    TempFolder temp;
    std::string directory;
    fs::path configDir;
    std::string folder;
    fs::path entry;
};

}  // namespace

// Only the first entry of the list is considered. If it is empty or relative the default applies,
// even when a usable folder follows, as in ":/opt/xdg". A slash at the end of the entry is not
// doubled.
TEST(AutoStartFolder, FirstEntryOfTheConfigDirsOrTheDefault) {
    struct Case {
        const char* dirs;
        const char* folder;
    };
    for (const Case& c : {Case{nullptr, "/etc/xdg/autostart/"}, Case{"", "/etc/xdg/autostart/"},
                          Case{"/opt/xdg", "/opt/xdg/autostart/"},
                          Case{"/opt/xdg/:/etc/xdg", "/opt/xdg/autostart/"},
                          Case{":/opt/xdg", "/etc/xdg/autostart/"},
                          Case{"relative/xdg:/opt/xdg", "/etc/xdg/autostart/"}}) {
        EXPECT_EQ(AutoStartFolderFor(c.dirs), c.folder) << (c.dirs ? c.dirs : "(unset)");
    }
}

// Two layers of escaping are stacked. Quoting puts a backslash before $, `, " and \, and the
// string type then doubles each backslash, so $ becomes \\$ and one backslash becomes four. A
// percent sign is doubled because a single one starts a field code. Empty or relative paths,
// control characters and bytes that are not UTF-8 give an empty result.
TEST(AutoStartEntry, ExecQuotesThePathByTheDesktopRules) {
    struct Case {
        const char* path;
        const char* exec;  // empty: refused
    };
    for (const Case& c : {
             Case{"/usr/bin/ostavel", R"("/usr/bin/ostavel")"},
             Case{"/opt/my app/ostavel", R"("/opt/my app/ostavel")"},
             Case{"/opt/$HOME`x`/\"q\"/ostavel", R"("/opt/\\$HOME\\`x\\`/\\"q\\"/ostavel")"},
             Case{"/opt/back\\slash/ostavel", R"("/opt/back\\\\slash/ostavel")"},
             Case{"/opt/100%/ostavel", R"("/opt/100%%/ostavel")"},
             Case{"/opt/监控/ostavel", "\"/opt/监控/ostavel\""},
             Case{"", ""},
             Case{"ostavel", ""},
             Case{"/opt/line\nbreak/ostavel", ""},
             Case{"/opt/tab\there/ostavel", ""},
             Case{"/opt/\xFF\xFE/ostavel", ""},
         }) {
        EXPECT_EQ(DesktopEntryExecValue(c.path), c.exec) << c.path;
        // Splitting the value again must return the original path as one argument, spaces
        // included. Refused paths have no value to split.
        if (*c.exec != '\0') {
            EXPECT_EQ(SplitExec(c.exec), std::vector<std::string>{c.path}) << c.path;
        }
    }
}

// Lines before the group or in another group do not count, and neither does a localised key such
// as Exec[de]. Blanks around the equals sign and a carriage return at the line end are dropped,
// and the last line needs no newline.
TEST(AutoStartEntry, ExecIsReadFromTheDesktopEntryGroupOnly) {
    struct Case {
        const char* text;
        const char* exec;
    };
    for (const Case& c : {
             Case{"[Desktop Entry]\nType=Application\nExec=\"/a b/c\"\n", "\"/a b/c\""},
             Case{"[Desktop Entry]\r\nExec = /x \r\n", "/x"},
             Case{"# Exec=/comment\n[Desktop Entry]\nExec=/x\n", "/x"},
             Case{"[Desktop Entry]\nExec=\n", ""},
             Case{"[Desktop Entry]\nExec=   \n", ""},
             Case{"[Desktop Entry]\nExec[de]=/x\n", ""},
             Case{"[Desktop Action Go]\nExec=/x\n", ""},
             Case{"Exec=/x\n[Desktop Entry]\nType=Application\n", ""},
             Case{"[Other]\nExec=/y\n[Desktop Entry]\nExec=/x", "/x"},
             Case{"", ""},
         }) {
        EXPECT_EQ(ExecValueOfEntry(c.text), c.exec) << c.text;
    }
}

TEST_F(AutoStartTest, EnabledMeansARegularEntryWithAnExec) {
    fs::create_directories(configDir / "autostart");
    struct Case {
        const char* name;
        // Puts the entry in the state to be tested. Because it returns void, a fatal assertion may
        // stand inside; it ends this step only, and the loop goes on to the check.
        std::function<void()> make;
        int enabled;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, 0},
        {"written", [&] { WriteTextFile(entry, "[Desktop Entry]\nExec=/x\n"); }, 1},
        {"empty Exec", [&] { WriteTextFile(entry, "[Desktop Entry]\nExec=\n"); }, 0},
        {"no Exec", [&] { WriteTextFile(entry, "[Desktop Entry]\nType=Application\n"); }, 0},
        {"hidden", [&] { WriteTextFile(entry, "[Desktop Entry]\nExec=/x\nHidden=true\n"); }, 0},
        {"not hidden", [&] { WriteTextFile(entry, "[Desktop Entry]\nExec=/x\nHidden=false\n"); },
         1},
        {"a folder", [&] { fs::create_directory(entry); }, 0},
        {"a link to an entry",
         [&] {
             WriteTextFile(configDir / "elsewhere.desktop", "[Desktop Entry]\nExec=/x\n");
             fs::create_symlink(configDir / "elsewhere.desktop", entry);
         },
         1},
        {"a dangling link", [&] { fs::create_symlink(configDir / "gone.desktop", entry); }, 0},
        // A pipe must neither count nor block the reader.
        {"a pipe", [&] { ASSERT_EQ(mkfifo(entry.c_str(), 0644), 0); }, 0},
        {"read-only entry in a read-only folder",
         [&] {
             // The entry is written first, since neither it nor its folder can be written once the
             // rights are taken away. Reading must still work with read rights alone.
             WriteTextFile(entry, "[Desktop Entry]\nExec=/x\n");
             fs::permissions(
                 entry, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             fs::permissions(configDir / "autostart",
                             fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rights come back before the removal: without write permission on the folder, an
        // ordinary user could not delete the previous case's entry.
        fs::permissions(configDir / "autostart", fs::perms::owner_all);
        // The entry may be a file, a folder, a pipe or a link. For a link only the link goes, not
        // its target.
        fs::remove_all(entry);
        c.make();
        EXPECT_EQ(IsAutoStartEnabled(folder), c.enabled);
    }
    // The last case leaves the folder read-only, which would keep an ordinary user from deleting
    // its contents afterwards.
    fs::permissions(configDir / "autostart", fs::perms::owner_all);
}

// Started as the session starts it: in the entry's Path, with the arguments its Exec splits
// into (the options the program ran with), whatever the names hold.
TEST_F(AutoStartTest, TheWrittenEntryStartsTheProgramAndPassesTheValidator) {
    // The last name packs in the characters that quoting, string escaping and field codes treat
    // specially, together with non-ASCII text and shell syntax. Being a folder name, it ends up in
    // Exec, TryExec and Path alike.
    for (const char* name :
         {"plain", "with space", "a $dollar `tick` \"quote\" \\back 100% 监控 (x) &; #"}) {
        SCOPED_TRACE(name);
        const fs::path programFolder = fs::path(directory) / name;
        const fs::path workingFolder = programFolder / "work here";
        fs::create_directories(workingFolder);
        const fs::path program = programFolder / "ostavel";
        // Writes where it runs and what it was given, one argument a line.
        WriteTextFile(program,
                      "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > "
                      "\"$(dirname \"$0\")/started\"\n");
        fs::permissions(program, fs::perms::owner_all);
        fs::remove(programFolder / "started");
        // The name appears in the arguments too, so they need the same quoting as the program
        // path.
        const std::vector<std::string> arguments = {
            "--camera=file:" + (programFolder / "a camera.yuy2").string(), "--relay-host=relay",
            "--relay-port=18001", std::string("--viewer-url=https://x/") + name};

        ASSERT_TRUE(EnableAutoStart(folder, {program.string(), arguments, workingFolder.string()}));
        EXPECT_EQ(IsAutoStartEnabled(folder), 1);
        const std::string text = ReadTextFile(entry);
        // TryExec and Path are plain strings, so undoing the doubled backslashes is enough. Exec
        // has the quoting layer on top and goes through SplitExec.
        EXPECT_EQ(UnescapedString(ValueOfEntry(text, "TryExec")), program.string());
        const std::string path = UnescapedString(ValueOfEntry(text, "Path"));
        EXPECT_EQ(path, workingFolder.string());
        const std::vector<std::string> command = SplitExec(ExecValueOfEntry(text));
        std::vector<std::string> expected = {program.string()};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        // Stops here on a mismatch, so that a wrongly split command is not run.
        ASSERT_EQ(command, expected);
        EXPECT_EQ(RunProgram(command, path), 0);
        // The script prints its working folder and then one argument a line. An argument split at
        // a space or expanded by a shell would change this text. RunProgram has waited for the
        // script, so the file is complete.
        std::string said = workingFolder.string() + "\n";
        for (const std::string& argument : arguments) {
            said += argument + "\n";
        }
        EXPECT_EQ(ReadTextFile(programFolder / "started"), said);

        std::string validated;
        EXPECT_EQ(Validate(entry, validated), 0) << validated;
        // Silence is required besides exit code 0, so a remark that does not change the exit code
        // fails the test as well.
        EXPECT_EQ(validated, "");
        // Every user's session reads it.
        EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
    }
    // What an entry cannot carry leaves it unwritten.
    fs::remove(entry);
    // The program path is valid in each case, so the refusal comes from the other field: a newline
    // or a byte that is not UTF-8 in an argument, a relative working folder, or a newline in it.
    for (const AutoStartCommand& refused : {AutoStartCommand{"/opt/ostavel", {"--camera=a\nb"}, {}},
                                            AutoStartCommand{"/opt/ostavel", {"\xFF"}, {}},
                                            AutoStartCommand{"/opt/ostavel", {}, "relative/folder"},
                                            AutoStartCommand{"/opt/ostavel", {}, "/line\nbreak"}}) {
        EXPECT_FALSE(EnableAutoStart(folder, refused));
        EXPECT_FALSE(fs::exists(entry));
    }
}

TEST_F(AutoStartTest, EnableReplacesAnEntryAndLeavesNothingElse) {
    // Confirms the starting point: the first enabling has to create the folder, the second
    // replaces the entry in it.
    ASSERT_FALSE(fs::exists(configDir / "autostart"));
    ASSERT_TRUE(EnableAutoStart(folder, {"/opt/first/ostavel"}));
    ASSERT_TRUE(EnableAutoStart(folder, {"/opt/second/ostavel"}));
    EXPECT_EQ(ExecValueOfEntry(ReadTextFile(entry)), "\"/opt/second/ostavel\"");
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(configDir / "autostart")) {
        names.push_back(item.path().filename().string());
    }
    // Exactly one name may remain, so a temporary file left by either write would be noticed.
    EXPECT_EQ(names, std::vector<std::string>{kAutoStartEntryName});
}

TEST_F(AutoStartTest, EnableThatCannotWriteChangesNothing) {
    // The entry's place is taken by a folder: the rename fails, the folder stays.
    fs::create_directories(entry / "inside");
    EXPECT_FALSE(EnableAutoStart(folder, {"/opt/ostavel"}));
    EXPECT_TRUE(fs::is_directory(entry / "inside"));
    size_t count = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(configDir / "autostart")) {
        ++count;
    }
    // The one item is the folder standing in the entry's place; the failed attempt must have
    // cleaned up its own file.
    EXPECT_EQ(count, 1u);

    const std::string blocked = BlockedFolder();
    EXPECT_FALSE(EnableAutoStart(blocked, {"/opt/ostavel"}));
    // A folder that cannot be reached counts as switched off, not as an error.
    EXPECT_EQ(IsAutoStartEnabled(blocked), 0);

    // Two levels that do not exist, given without the closing slash, are refused, and so is a
    // relative program path on a usable folder.
    EXPECT_FALSE(EnableAutoStart((configDir / "a" / "b").string(), {"/opt/ostavel"}));
    EXPECT_FALSE(EnableAutoStart(folder, {"relative/ostavel"}));
}

// Success means that an entry was removed. A second call finds none and returns false, as does a
// call on a folder that cannot exist.
TEST_F(AutoStartTest, DisableRemovesTheEntryAndFailsWhenThereIsNone) {
    ASSERT_TRUE(EnableAutoStart(folder, {"/opt/ostavel"}));
    EXPECT_TRUE(DisableAutoStart(folder));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(IsAutoStartEnabled(folder), 0);
    EXPECT_FALSE(DisableAutoStart(folder));
    EXPECT_FALSE(DisableAutoStart(BlockedFolder()));
}

TEST(AutoStartFolder, TheUsersFolderFromXdgConfigHomeOrHome) {
    struct Case {
        const char* configHome;
        const char* home;
        const char* folder;
    };
    for (const Case& c : {Case{"/home/me/conf", "/home/me", "/home/me/conf/autostart/"},
                          Case{"/home/me/conf/", nullptr, "/home/me/conf/autostart/"},
                          Case{nullptr, "/home/me", "/home/me/.config/autostart/"},
                          Case{"", "/home/me/", "/home/me/.config/autostart/"},
                          Case{"relative", "/home/me", "/home/me/.config/autostart/"},
                          Case{nullptr, nullptr, ""}, Case{nullptr, "relative", ""}}) {
        EXPECT_EQ(UserAutoStartFolderFor(c.configHome, c.home), c.folder)
            << (c.configHome ? c.configHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
    // The flag says whether the system folder may be written. If it may, userFolder stays empty,
    // which marks a place that works on the system folder alone.
    EXPECT_EQ(
        AutoStartPlaceFor("/etc/xdg/autostart/", true, "/home/me/.config/autostart/").userFolder,
        "");
    EXPECT_EQ(
        AutoStartPlaceFor("/etc/xdg/autostart/", false, "/home/me/.config/autostart/").userFolder,
        "/home/me/.config/autostart/");
    // Without a folder of the user's own, the system folder it is, as before.
    EXPECT_EQ(AutoStartPlaceFor("/etc/xdg/autostart/", false, "").userFolder, "");
}

// A user who may not write the system folder: the state is the one the session applies to
// this user, and the switch changes the user's entry only.
class UserAutoStartTest : public AutoStartTest {
  protected:
    void SetUp() override {
        // The base class comes first because it sets configDir and folder, which the lines below
        // use.
        AutoStartTest::SetUp();
        fs::create_directories(configDir / "autostart");
        // Made by the switch, with the folders above it.
        userFolder = (temp / "home" / ".config" / "autostart").string() + "/";
        userEntry = fs::path(userFolder) / kAutoStartEntryName;
        // False stands for a user who may not write the system folder, whatever account runs the
        // tests.
        place = AutoStartPlaceFor(folder, false, userFolder);
    }

    std::string userFolder;
    fs::path userEntry;
    AutoStartPlace place;
};

// If the user has an entry, it alone decides. One without Exec switches the program off although
// the system entry would start it, and a working one switches it on over a hidden system entry.
TEST_F(UserAutoStartTest, TheUsersEntryOverridesTheSystemOne) {
    const std::string starts = "[Desktop Entry]\nExec=/opt/ostavel\n";
    const std::string hidden = "[Desktop Entry]\nExec=/opt/ostavel\nHidden=true\n";
    const std::string inert = "[Desktop Entry]\nType=Application\n";
    struct Case {
        const char* name;
        const std::string* system;  // null: no entry
        const std::string* user;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"none", nullptr, nullptr, false},
        {"system only", &starts, nullptr, true},
        {"hidden system entry", &hidden, nullptr, false},
        {"user only", nullptr, &starts, true},
        {"both", &starts, &starts, true},
        {"user hides the system entry", &starts, &hidden, false},
        {"user entry without Exec", &starts, &inert, false},
        {"user entry over a hidden system one", &hidden, &starts, true},
    };
    // These cases write the user's entry directly, without the switch that would otherwise make
    // its folder.
    fs::create_directories(userFolder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both entries are cleared first, because a null pointer in the table means that the file
        // must not exist. Removing a missing file is no error.
        fs::remove(entry);
        fs::remove(userEntry);
        if (c.system != nullptr) {
            WriteTextFile(entry, *c.system);
        }
        if (c.user != nullptr) {
            WriteTextFile(userEntry, *c.user);
        }
        EXPECT_EQ(IsAutoStartEnabled(place), c.enabled);
    }
}

TEST_F(UserAutoStartTest, OnAndOffWithoutASystemEntry) {
    EXPECT_FALSE(DisableAutoStart(place)) << "nothing to turn off";
    // The user's folder does not exist yet, so this call also has to create the folders above it.
    ASSERT_TRUE(EnableAutoStart(place, {"/opt/ostavel"}));
    EXPECT_TRUE(IsAutoStartEnabled(place));
    EXPECT_EQ(SplitExec(ExecValueOfEntry(ReadTextFile(userEntry))),
              std::vector<std::string>{"/opt/ostavel"});
    // A configuration folder made by the switch is open to its owner only, mode 0700, unlike the
    // system entry, which others must read.
    EXPECT_EQ(fs::status(temp / "home" / ".config").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(entry)) << "the system folder is not touched";

    EXPECT_TRUE(DisableAutoStart(place));
    // With no system entry to override, switching off deletes the user's entry and leaves no
    // hidden one behind.
    EXPECT_FALSE(fs::exists(userEntry));
    EXPECT_FALSE(IsAutoStartEnabled(place));
    EXPECT_FALSE(DisableAutoStart(place));
}

// The user cannot delete the system entry, so switching off writes an entry of the same name with
// Hidden=true into the user's folder. Switching on replaces it with one that starts the program.
// The system file must stay the same throughout.
TEST_F(UserAutoStartTest, ASystemEntryIsHiddenForTheUserAndComesBack) {
    ASSERT_TRUE(EnableAutoStart(folder, {"/opt/ostavel"}));
    const std::string systemText = ReadTextFile(entry);
    ASSERT_TRUE(IsAutoStartEnabled(place));

    ASSERT_TRUE(DisableAutoStart(place));
    EXPECT_FALSE(IsAutoStartEnabled(place));
    EXPECT_EQ(ValueOfEntry(ReadTextFile(userEntry), "Hidden"), "true");
    EXPECT_EQ(ReadTextFile(entry), systemText) << "the system entry stays as it was";
    std::string said;
    // The hiding entry has to be a valid desktop file too, not just a bare Hidden line.
    EXPECT_EQ(Validate(userEntry, said), 0) << said;
    EXPECT_FALSE(DisableAutoStart(place)) << "already off for this user";

    ASSERT_TRUE(EnableAutoStart(place, {"/opt/ostavel"}));
    EXPECT_TRUE(IsAutoStartEnabled(place));
    EXPECT_EQ(ValueOfEntry(ReadTextFile(userEntry), "Hidden"), "");
    // Goes round once more: now the user has a working entry, and deleting it would let the system
    // entry start the program again, so it has to be hidden.
    ASSERT_TRUE(DisableAutoStart(place));
    EXPECT_FALSE(IsAutoStartEnabled(place));
    EXPECT_EQ(ReadTextFile(entry), systemText);
}

// The place follows what this user may do with the system folder; the blocked folder is one
// that not even root may write.
TEST_F(AutoStartTest, ThePlaceOfThisUserFollowsTheRightsOnTheSystemFolder) {
    // The tests share one process, so the variables are set through an object bound to this test's
    // scope.
    ScopedEnvironment environment;
    environment.Set("XDG_CONFIG_HOME", (temp / "conf").string());
    environment.Set("XDG_CONFIG_DIRS", configDir.string());
    if (geteuid() == 0) {
        EXPECT_EQ(AutoStartPlaceOfThisUser().userFolder, "") << "root writes the system folder";
    }
    const std::string blocked = BlockedFolder();
    // The blocked folder ends in a slash, so the first parent_path only drops that slash and the
    // second drops "autostart". What is left is the plain file, from which the lookup forms the
    // blocked folder again.
    environment.Set("XDG_CONFIG_DIRS", fs::path(blocked).parent_path().parent_path().string());
    const AutoStartPlace place = AutoStartPlaceOfThisUser();
    EXPECT_EQ(place.systemFolder, blocked);
    EXPECT_EQ(place.userFolder, (temp / "conf" / "autostart").string() + "/");
}
