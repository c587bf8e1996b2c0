/*
 * Checks the layout of the configuration file and how loading and saving treat it, using real
 * files in a temporary folder. The file is a plain run of eighteen items, each a two-byte length,
 * low byte first, followed by the text, so a value is identified by its position alone. The file
 * tests build such bytes with Item, load them and compare fields, or save and compare what is on
 * disk. Two table tests check the mailbox and snapshot rules on bare strings. The last test uses
 * the process-wide appConfig and therefore has to change the working directory.
 */
#include "config/app_config.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no test sees another's file. SetUp only
// forms the path and creates nothing there, which the missing-file test depends on.
class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = temp.Path();
        path = (folder / kConfigFileName).string();
    }

    // The stream is a temporary that closes at the end of the statement, so a load on the next
    // line sees the complete bytes. Opening it also truncates what an earlier case wrote.
    void WriteBytes(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    // Reads raw bytes, zeros and line ends included. A file that cannot be opened gives an empty
    // string, not an error.
    std::string ReadBytes() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempFolder temp;
    fs::path folder;
    std::string path;
};

// Encodes one item as the file stores it: Item("abc") is 03 00 followed by abc, and Item("") is
// just 00 00. Two bytes hold lengths up to 65535.
std::string Item(const std::string& text) {
    std::string out;
    out.push_back(static_cast<char>(text.size() & 0xFF));
    out.push_back(static_cast<char>(text.size() >> 8));
    return out + text;
}

TEST_F(ConfigFileTest, MissingFileGivesDefaultsAndFirstSaveWritesThem) {
    AppConfig config = LoadConfigFile(path);
    // Loading must not create the file; only the save further down does.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(config.smtpServer, "smtp.139.com");
    EXPECT_EQ(config.mailSubject, "\xB1\xA8\xBE\xAF\xD0\xC5\xCF\xA2");
    // Only the length of the body is fixed here, and the expected bytes below reuse
    // config.mailBody.
    EXPECT_EQ(config.mailBody.size(), 28u);
    EXPECT_EQ(config.alarmMailbox, "@139.com");
    EXPECT_EQ(config.snapshotMode, "snapshot10s");
    EXPECT_EQ(config.recordMode, "norecord");
    EXPECT_EQ(config.qualityMode, "default");
    EXPECT_EQ(config.reservedA, "reservedA");
    EXPECT_EQ(config.reservedB, "reservedB");
    EXPECT_EQ(config.reservedNumber, "554");
    EXPECT_EQ(config.smtpAccount, "");
    EXPECT_EQ(config.viewPassword, "");
    EXPECT_EQ(config.cameraId, "");

    ASSERT_TRUE(SaveConfigFile(path, config));
    // The order is the format. Items 1 and 2 are constants that belong to no field checked above,
    // item 3 is the account and item 18 the camera id.
    std::string expected =
        Item("192.168.1.100") + Item("1554") + Item("") + Item("") + Item("smtp.139.com") +
        Item("\xB1\xA8\xBE\xAF\xD0\xC5\xCF\xA2") + Item(config.mailBody) + Item("@139.com") +
        Item("") + Item("snapshot10s") + Item("norecord") + Item("default") + Item("reservedA") +
        Item("reservedB") + Item("554") + Item("") + Item("") + Item("");
    EXPECT_EQ(ReadBytes(), expected);
}

TEST_F(ConfigFileTest, DamagedOrShortFilesReadAsEmptyFromWhereTheyEnd) {
    std::string full = Item("x") + Item("y");
    // Each item from 3 on holds its own number, so a reader that is off by one position returns a
    // visibly wrong value.
    for (int i = 3; i <= 18; ++i) {
        full += Item("v" + std::to_string(i));
    }
    // A text cut short keeps the bytes that are there: length 5 followed by "ab" loads as "ab".
    // Length 0x8000 gives an empty value although two bytes follow, and a zero byte ends a value,
    // so "ab\0cd" loads as "ab".
    struct Case {
        const char* name;
        std::string bytes;
        std::string mailProviderExpected;  // item 9
        std::string cameraIdExpected;      // item 18
        std::string smtpAccountExpected;   // item 3
    } cases[] = {
        {"empty file", "", "", "", ""},
        {"ends after item 8",
         Item("x") + Item("y") + Item("a") + Item("b") + Item("c") + Item("d") + Item("e") +
             Item("f"),
         "", "", "a"},
        {"ends inside item 3 text",
         Item("x") + Item("y") +
             std::string("\x05\x00"
                         "ab",
                         4),
         "", "", "ab"},
        {"length 0xFFFF at item 4",
         Item("x") + Item("y") + Item("a") + std::string("\xFF\xFFzz", 4), "", "", "a"},
        {"length 0x8000 at item 3", Item("x") + Item("y") + std::string("\x00\x80zz", 4), "", "",
         ""},
        {"zero byte inside a value", Item("x") + Item("y") + Item(std::string("ab\0cd", 5)), "", "",
         "ab"},
        {"complete file", full, "v9", "v18", "v3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(c.bytes);
        AppConfig config = LoadConfigFile(path);
        EXPECT_EQ(config.smtpAccount, c.smtpAccountExpected);
        EXPECT_EQ(config.mailProvider, c.mailProviderExpected);
        EXPECT_EQ(config.cameraId, c.cameraIdExpected);
        // The complete file has 79 bytes and the other cases are shorter. None of those reaches
        // item 10, the snapshot mode, so it must be empty. Defaults are for a missing file, not
        // for a short one.
        if (c.bytes.size() < full.size()) {
            EXPECT_EQ(config.snapshotMode, "") << "a short file gives empty items, not defaults";
        }
    }
}

TEST_F(ConfigFileTest, ValuesAreStoredByteForByteAndItemsOneAndTwoRewritten) {
    std::string gbk = "\xB1\xA8\xBE\xAF\xD0\xC5\xCF\xA2";
    std::string old = Item("10.0.0.1") + Item("9999") + Item("abc") + Item(gbk);
    WriteBytes(old);
    AppConfig config = LoadConfigFile(path);
    EXPECT_EQ(config.smtpAccount, "abc");
    EXPECT_EQ(config.smtpPassword, gbk);
    ASSERT_TRUE(SaveConfigFile(path, config));
    std::string bytes = ReadBytes();
    std::string head = Item("192.168.1.100") + Item("1554");
    // An assertion that stops the test, because the offsets below count from the end of these two
    // items.
    ASSERT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_EQ(bytes.substr(head.size(), 5), std::string("\x03\x00"
                                                        "abc",
                                                        5));
    EXPECT_EQ(bytes.substr(head.size() + 5, 10), std::string("\x08\x00", 2) + gbk);
    // The old file ended after item 4, so items 5 to 18 loaded empty and are saved as 14 bare
    // lengths of 2 bytes: 21 + 5 + 10 + 28 = 64 bytes.
    EXPECT_EQ(bytes.size(), head.size() + 5 + 10 + size_t{14} * 2);
}

TEST_F(ConfigFileTest, SaveIsOwnerOnlyAtomicAndCutsOverlongValues) {
    AppConfig config = DefaultConfig();
    // The camera id is the last item, behind the overlong one. It reads back as "52" only if the
    // stored length of the cut value matches the bytes written for it.
    config.cameraId = "52";
    config.reservedText = std::string(40000, 'q');
    ASSERT_TRUE(SaveConfigFile(path, config));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    AppConfig back = LoadConfigFile(path);
    EXPECT_EQ(back.reservedText.size(), kMaxConfigValueLength);
    EXPECT_EQ(back.cameraId, "52");

    // Only the file itself is left behind: no temporary file.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename(), kConfigFileName);
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(ConfigFileTest, SaveNeverWritesThroughAPreparedLink) {
    // A link where a fixed temporary name would be must not let the save write elsewhere.
    std::string victim = (folder / "victim").string();
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, path + ".tmp");
    ASSERT_TRUE(SaveConfigFile(path, DefaultConfig()));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    // If the save had renamed the prepared link into place, the configuration path itself would
    // now be a link to the other file.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(LoadConfigFile(path).alarmMailbox, "@139.com");
}

TEST_F(ConfigFileTest, AFileThatMayNotBeWrittenIsLeftAsItWas) {
    AppConfig config = DefaultConfig();
    config.cameraId = "4242";
    ASSERT_TRUE(SaveConfigFile(path, config));
    std::string before = ReadBytes();
    // A new value, so that a save which does go through shows up as changed bytes.
    config.cameraId = "77";

    // Read-only by its own mode bits, whoever saves: root passes every access() check.
    for (mode_t mode : {0400, 0444, 0440}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_FALSE(SaveConfigFile(path, config)) << std::oct << mode;
        EXPECT_EQ(ReadBytes(), before);
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    if (geteuid() == 0) {
        // Root may write anything: save as another user in a folder that user may write,
        // over the file that user may not write.
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group has to change first: once the user id is no longer root, setgid would be
            // refused.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(2);
            }
            // The child reports through its exit code: 0 when the save failed as wanted, 1 when it
            // succeeded, 2 when the user could not be changed. _exit skips the exit handlers and
            // stream buffers inherited from the test process.
            _exit(SaveConfigFile(path, config) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must fail";
    }
    EXPECT_EQ(ReadBytes(), before);

    // Where the file's name is taken by a folder the save fails too, and loading gives the
    // defaults rather than sixteen empty values.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_FALSE(SaveConfigFile(path, config));
    EXPECT_TRUE(fs::is_directory(path));
    const AppConfig loaded = LoadConfigFile(path);
    EXPECT_EQ(loaded.alarmMailbox, "@139.com");
    EXPECT_EQ(loaded.snapshotMode, "snapshot10s");
    EXPECT_EQ(loaded.smtpServer, "smtp.139.com");
}

// A bare provider domain counts as not filled in. The match is exact and case-sensitive, so
// "@QQ.com" passes as configured; this is no check of address syntax.
TEST(MailboxConfigured, OnlyARealAddressCounts) {
    struct Case {
        const char* mailbox;
        bool configured;
    } cases[] = {{"", false},
                 {"@139.com", false},
                 {"@qq.com", false},
                 {"user@139.com", true},
                 {"someone@example.org", true},
                 {"@QQ.com", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsMailboxConfigured(c.mailbox), c.configured) << c.mailbox;
    }
}

// The two questions differ for an unknown keyword: "bogus" is shown as on, yet does not start
// snapshots with the capture.
TEST(SnapshotMode, ShownAndStartedByKeyword) {
    struct Case {
        const char* mode;
        bool shown;
        bool started;
    } cases[] = {{"snapshot10s", true, true},
                 {"snapshot20s", true, true},
                 {"nosnapshot", false, false},
                 {"", false, false},
                 {"bogus", true, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(SnapshotShownAsOn(c.mode), c.shown) << c.mode;
        EXPECT_EQ(SnapshotOnAtCaptureStart(c.mode), c.started) << c.mode;
    }
}

TEST_F(ConfigFileTest, ProcessWideLoadAndSaveUseTheWorkingDirectory) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    // LoadConfig and SaveConfig take no path, so the working directory decides which file they
    // use. It belongs to the whole process and is put back at the end.
    ASSERT_EQ(chdir(folder.c_str()), 0);
    // What a save killed part way left behind holds the password too: the start removes it.
    const fs::path leftOver = folder / (std::string(".") + kConfigFileName + ".q7Zx0B");
    std::ofstream(leftOver) << "secret";
    LoadConfig();
    EXPECT_FALSE(fs::exists(leftOver));
    EXPECT_EQ(appConfig.alarmMailbox, "@139.com");
    EXPECT_FALSE(IsMailboxConfigured());
    // The field is chosen by a member pointer. The argument-less IsMailboxConfigured reads
    // appConfig, so its answer changes before anything is saved.
    WriteConfigValue(&AppConfig::alarmMailbox, "me@example.org");
    EXPECT_TRUE(IsMailboxConfigured());
    EXPECT_TRUE(SaveConfig());
    EXPECT_EQ(LoadConfigFile(kConfigFileName).alarmMailbox, "me@example.org");
    ASSERT_EQ(chdir(previous), 0);
}

}  // namespace
