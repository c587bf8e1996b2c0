// The program's log lines, caught in a file of the test's own while one of these lives. The
// log appends to the file and the test reads it through a reader of its own, so threads may
// go on logging while the test looks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/text_file.h"

class LogCapture {
  public:
    explicit LogCapture(LogLevel threshold = LogLevel::Info) {
        char name[] = "/tmp/ostavel-log-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) {
            path_ = name;
            ::close(fd);
            file_ = std::fopen(path_.c_str(), "a");
        }
        SetLogThreshold(threshold);
        SetLogStream(file_);
    }
    ~LogCapture() {
        SetLogStream(nullptr);
        SetLogThreshold(LogLevel::Info);
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        const std::string text = path_.empty() ? std::string() : ReadTextFile(path_);
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos;
             start = end + 1, end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }
    // The lines that hold every one of the texts.
    std::vector<std::string> Matching(const std::vector<std::string>& texts) const {
        std::vector<std::string> found;
        for (const std::string& line : Lines()) {
            bool all = true;
            for (const std::string& text : texts) {
                all = all && line.find(text) != std::string::npos;
            }
            if (all) {
                found.push_back(line);
            }
        }
        return found;
    }
    std::string Text() const { return path_.empty() ? std::string() : ReadTextFile(path_); }

  private:
    std::string path_;
    std::FILE* file_ = nullptr;
};
