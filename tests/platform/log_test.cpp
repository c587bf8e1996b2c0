/*
 * Checks the form of a log line, the filter by level and that lines from several threads stay
 * whole. Stream and threshold are settings outside the fixture that outlast a test, so SetUp
 * points the log at a temporary file and TearDown undoes both. A test first logs everything and
 * then reads the file back line by line.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Log lines written into a file of the test's own, read back.
class LogTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(file, nullptr);
        SetLogStream(file);
    }
    // The log has to let go of the file before it is closed, or a later line would go to a closed
    // stream.
    void TearDown() override {
        SetLogStream(nullptr);
        SetLogThreshold(LogLevel::Info);
        EXPECT_EQ(std::fclose(file), 0);
    }
    // Reading moves the position of the same stream the log writes to, so call this after the last
    // Log. The longest line here, 340 bytes with its newline, fits the buffer; one over 511 would
    // come back in pieces.
    std::vector<std::string> Lines() {
        EXPECT_EQ(std::fflush(file), 0);
        std::rewind(file);
        std::vector<std::string> lines;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
            lines.emplace_back(buffer);
        }
        return lines;
    }

    std::FILE* file = std::tmpfile();
};

TEST_F(LogTest, ALineHasTimeLevelAreaAndText) {
    Log(LogLevel::Warning, "capture", "%s stopped delivering: %s", "/dev/video0", "gone");
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} warning capture: )"
                             R"(/dev/video0 stopped delivering: gone\n)")))
        << lines[0];
}

TEST_F(LogTest, TheThresholdDecidesWhichLevelsAreWritten) {
    struct Case {
        LogLevel threshold;
        std::vector<std::string> written;
    };
    for (const Case& c : {Case{LogLevel::Info, {"info", "warning", "error"}},
                          Case{LogLevel::Debug, {"debug", "info", "warning", "error"}},
                          Case{LogLevel::Error, {"error"}}}) {
        std::FILE* caseFile = std::tmpfile();
        SetLogStream(caseFile);
        SetLogThreshold(c.threshold);
        Log(LogLevel::Debug, "test", "debug");
        Log(LogLevel::Info, "test", "info");
        Log(LogLevel::Warning, "test", "warning");
        Log(LogLevel::Error, "test", "error");
        std::rewind(caseFile);
        std::vector<std::string> written;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, caseFile) != nullptr) {
            const std::string line(buffer);
            // Each text is one word, so it starts after the last space. The 2 taken off are that
            // space and the newline.
            written.push_back(line.substr(line.rfind(' ') + 1, line.size() - line.rfind(' ') - 2));
        }
        EXPECT_EQ(std::fclose(caseFile), 0);
        EXPECT_EQ(written, c.written);
    }
}

TEST_F(LogTest, LinesOfThreadsNeverInterleave) {
    const std::string longText(300, 'x');
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&longText, t] {
            for (int i = 0; i < 50; ++i) {
                Log(LogLevel::Info, "thread", "%d %s", t, longText.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 200u);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find(" info thread: "), std::string::npos);
        // 301 is the 300 letters and the newline. A piece of another thread's line among them
        // would break the match, and a lost or split line the count of 4 * 50.
        EXPECT_EQ(line.substr(line.size() - 301), longText + "\n");
    }
}

}  // namespace
