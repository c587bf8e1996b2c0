#include "relay_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::atomic<int> threshold{static_cast<int>(LogLevel::Info)};
std::mutex sinkLock;
LogSink sink;

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
    }
    return "?";
}

}  // namespace

void SetLogThreshold(LogLevel level) {
    threshold = static_cast<int>(level);
}

bool ParseLogLevel(std::string_view text, LogLevel& level) {
    for (LogLevel candidate :
         {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error}) {
        std::string name = LevelName(candidate);
        for (char& c : name) {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (text == name || (candidate == LogLevel::Warning && text == "warning")) {
            level = candidate;
            return true;
        }
    }
    return false;
}

void SetLogSink(LogSink newSink) {
    std::lock_guard guard(sinkLock);
    sink = std::move(newSink);
}

void LogLine(LogLevel level, std::string_view area, std::string_view text) {
    if (static_cast<int>(level) < threshold.load()) {
        return;
    }
    std::lock_guard guard(sinkLock);
    if (sink) {
        sink(level, area, text);
        return;
    }
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line;
    line.reserve(text.size() + 64);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s.%03d %-5s ", stamp,
                  static_cast<int>(now.tv_usec / 1000), LevelName(level));
    line += prefix;
    line += area;
    line += ": ";
    line += text;
    line += '\n';
    // One write per line, so that lines of several threads never mix.
    const char* at = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, at, left);
        if (written <= 0) {
            break;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
}

void Logf(LogLevel level, const char* area, const char* format, ...) {
    if (static_cast<int>(level) < threshold.load()) {
        return;
    }
    char buffer[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    LogLine(level, area, buffer);
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}
