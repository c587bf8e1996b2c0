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
        bool mayWrite;
        const char* xdgDataHome;
        const char* home;
        std::string expected;
    };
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
        EXPECT_EQ(RecordBaseFolderFor(c.programDirectory, c.mayWrite, c.xdgDataHome, c.home),
                  c.expected)
            << c.programDirectory << " " << c.mayWrite << " "
            << (c.xdgDataHome ? c.xdgDataHome : "(null)") << " " << (c.home ? c.home : "(null)");
    }
}

}  // namespace
