/*
 * Checks that a file is replaced as a whole or not at all, and that temporaries left by a killed
 * replace are cleared. Each test works on one target path in a temporary folder and counts the
 * folder's entries to find leftovers. Writes are made to fail in a forked child under a file size
 * limit, so the limit never applies to the test process; the parent then looks at what the child
 * left on disk.
 */
#include "platform/replace_file.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = temp.Path();
        path = (folder / "target").string();
    }

    static std::string Read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Links and folders count as well as files, so anything left in the folder shows up.
    size_t EntriesInFolder() const {
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
            ++entries;
        }
        return entries;
    }

    TempFolder temp;
    fs::path folder;
    std::string path;
};

TEST_F(ReplaceFileTest, NewAndExistingFilesGetTheBytesAndTheMode) {
    ASSERT_TRUE(ReplaceFile(path, "first", 0640));
    EXPECT_EQ(Read(path), "first");
    // The mode differs from the first one, so the check below tells a file that took the new mode
    // from one that kept 0640.
    ASSERT_TRUE(ReplaceFile(path, std::string(200000, 'x'), 0604));
    EXPECT_EQ(Read(path), std::string(200000, 'x'));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0604u);
    EXPECT_EQ(EntriesInFolder(), 1u);
}

TEST_F(ReplaceFileTest, ALinkAtThePathIsReplacedNotFollowed) {
    const std::string victim = (folder / "victim").string();
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, path);
    // A write that followed the link would end up in victim, which is why its contents are checked
    // too.
    ASSERT_TRUE(ReplaceFile(path, "new", 0600));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(Read(path), "new");
    EXPECT_EQ(Read(victim), "keep");
}

TEST_F(ReplaceFileTest, AFailedWriteKeepsTheOldFileAndLeavesNothingBehind) {
    ASSERT_TRUE(ReplaceFile(path, "old contents", 0600));
    // A file size limit makes the write fail part way, as a full disk would.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going over the limit raises SIGXFSZ, which by default ends the process. When it is
        // ignored the write fails with EFBIG instead, and ReplaceFile gets to clean up and return
        // false.
        if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
            _exit(2);
        }
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(2);
        }
        // Exit code 0 means that the replace failed as wanted, 1 that it went through and 2 that
        // the set-up failed. _exit also keeps the fixture's destructors from running in the child
        // while the parent still uses the folder.
        _exit(ReplaceFile(path, std::string(100000, 'n'), 0600) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the replace must fail";
    EXPECT_EQ(Read(path), "old contents");
    EXPECT_EQ(EntriesInFolder(), 1u);
}

// A save killed part way (here by the file size limit's signal) leaves its temporary file;
// the clean-up at the next start takes exactly that, and nothing that only looks like it.
TEST_F(ReplaceFileTest, ATemporaryLeftByAKilledReplaceIsRemovedAndNothingElse) {
    ASSERT_TRUE(ReplaceFile(path, "old contents", 0600));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGXFSZ keeps its default action here, so the write that passes 4096 bytes ends the
        // child before it can remove its temporary.
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(2);
        }
        ReplaceFile(path, std::string(100000, 'n'), 0600);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    ASSERT_EQ(EntriesInFolder(), 2u) << "the killed replace leaves its temporary file";

    const std::string victim = (folder / "victim").string();
    std::ofstream(victim) << "keep";
    // Near misses of a dot, the target's name, a dot and six letters or digits: five and seven
    // characters, a dash, no leading dot, another target. The last three have a fitting name but
    // are a link, a folder and another user's file.
    const std::vector<std::string> kept = {".target.AbC12",  ".target.AbC1234", ".target.Ab-123",
                                           "target.AbC123",  ".other.AbC123",   ".target.Link01",
                                           ".target.Dir001", ".target.Other1"};
    for (const std::string& name : kept) {
        if (name == ".target.Link01") {
            fs::create_symlink(victim, folder / name);
        } else if (name == ".target.Dir001") {
            fs::create_directory(folder / name);
        } else {
            std::ofstream(folder / name) << "x";
        }
    }
    // Another user's file of the right name is not ours to remove (only root can make one).
    const bool otherUser =
        geteuid() == 0 && chown((folder / ".target.Other1").c_str(), 65534, 65534) == 0;
    // If the owner could not be changed, this is a plain leftover with a fitting name. It would be
    // removed as well, and the count below would be 2 instead of 1.
    if (!otherUser) {
        fs::remove(folder / ".target.Other1");
    }

    EXPECT_EQ(RemoveStaleReplacements(path), 1);
    EXPECT_EQ(Read(path), "old contents");
    EXPECT_EQ(Read(victim), "keep");
    for (const std::string& name : kept) {
        if (name != ".target.Other1" || otherUser) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(folder / name))) << name;
        }
    }
    // The 2 are target and victim. With the eight kept names that makes 10 entries, or 9 when the
    // other user's file could not be made.
    EXPECT_EQ(EntriesInFolder(), 2u + kept.size() - (otherUser ? 0 : 1));
    EXPECT_EQ(RemoveStaleReplacements(path), 0);
}

TEST_F(ReplaceFileTest, AMissingFolderFails) {
    EXPECT_FALSE(ReplaceFile((folder / "absent" / "target").string(), "x", 0600));
    EXPECT_EQ(EntriesInFolder(), 0u);
}

}  // namespace
