/*
 * Checks two rules about paths: which folder the records go under, and whether a folder is one
 * that programs are installed in. Both functions get all they decide on as arguments, the values
 * of the environment included, so the tables use invented paths and set no variables.
 */
#include "platform/program_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pictures beside a program that may write there; the user's data folder beside an installed
// one.
TEST(ProgramFolder, RecordFolderBesideTheProgramOrInTheUsersDataFolder) {
    struct Case {
        std::string programDirectory;
        bool keepBesideProgram;
        const char* xdgDataHome;
        const char* home;
        std::string expected;
    };
    // Without keepBesideProgram the order is XDG_DATA_HOME, then .local/share under HOME, then the
    // program's own folder when neither is an absolute path. An empty program folder cannot be
    // kept, so the last case goes to the data folder although the flag is true. Results end in one
    // slash whether or not the input did.
    const std::vector<Case> cases = {
        {"/home/me/ostavel/", true, "/home/me/data", "/home/me", "/home/me/ostavel/"},
        {"/home/me/ostavel", true, nullptr, nullptr, "/home/me/ostavel/"},
        {"/usr/bin/", false, "/home/me/data", "/home/me", "/home/me/data/ostavel/"},
        {"/usr/bin/", false, "/home/me/data/", "/home/me", "/home/me/data/ostavel/"},
        {"/usr/bin/", false, nullptr, "/home/me", "/home/me/.local/share/ostavel/"},
        {"/usr/bin/", false, "", "/home/me/", "/home/me/.local/share/ostavel/"},
        // A relative XDG_DATA_HOME counts as not set.
        {"/usr/bin/", false, "data", "/home/me", "/home/me/.local/share/ostavel/"},
        {"/usr/bin/", false, nullptr, nullptr, "/usr/bin/"},
        {"/usr/bin/", false, nullptr, "relative", "/usr/bin/"},
        {"", true, "/home/me/data", "/home/me", "/home/me/data/ostavel/"},
    };
    for (const Case& c : cases) {
        // Null values are replaced in the message because streaming a null char pointer is
        // undefined.
        EXPECT_EQ(
            RecordBaseFolderFor(c.programDirectory, c.keepBesideProgram, c.xdgDataHome, c.home),
            c.expected)
            << c.programDirectory << " " << c.keepBesideProgram << " "
            << (c.xdgDataHome ? c.xdgDataHome : "(null)") << " " << (c.home ? c.home : "(null)");
    }
}

// Where programs are installed, whoever may write there: the system's bin folders and those
// of the build's install prefix; never a folder of the user's own.
TEST(ProgramFolder, InstalledProgramFolders) {
    struct Case {
        const char* folder;
        const char* prefix;
        bool installed;
    };
    // The whole folder has to match: /usr/bin/tools/ only begins like an installed folder and
    // /tmp/usr/bin/ only ends like one. /opt/ostavel/bin/ counts with the prefix /opt/ostavel but
    // not with /usr/local, and a relative prefix adds no folder.
    const Case cases[] = {
        {"/usr/bin/", "/usr/local", true},
        {"/usr/bin", "/usr/local", true},
        {"/usr/local/bin/", "/usr/local", true},
        {"/usr/sbin/", "/usr/local", true},
        {"/usr/games/", "/usr/local", true},
        {"/bin/", "/usr/local", true},
        {"/opt/ostavel/bin/", "/opt/ostavel", true},
        {"/opt/ostavel/bin/", "/opt/ostavel/", true},
        {"/home/me/.local/bin/", "/home/me/.local", true},
        {"/opt/ostavel/bin/", "/usr/local", false},
        {"/usr/lib/ostavel/", "/usr/local", false},
        {"/usr/bin/tools/", "/usr/local", false},
        {"/home/me/ostavel/build/", "/usr/local", false},
        {"/home/me/bin/", "/usr/local", false},
        {"/tmp/usr/bin/", "/usr/local", false},
        {"/opt/ostavel/bin/", "relative", false},
        {"", "/usr", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsInstalledProgramFolder(c.folder, c.prefix), c.installed)
            << c.folder << " " << c.prefix;
    }
}

}  // namespace
