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

namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = temp.path();
        path = (folder / "target").string();
    }

    static std::string Read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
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
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(2);
        }
        _exit(ReplaceFile(path, std::string(100000, 'n'), 0600) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the replace must fail";
    EXPECT_EQ(Read(path), "old contents");
    EXPECT_EQ(EntriesInFolder(), 1u);
}

TEST_F(ReplaceFileTest, AMissingFolderFails) {
    EXPECT_FALSE(ReplaceFile((folder / "absent" / "target").string(), "x", 0600));
    EXPECT_EQ(EntriesInFolder(), 0u);
}

}  // namespace
