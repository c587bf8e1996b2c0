/*
 * Builds each log line completely in a string of its own, then writes and flushes it under one
 * mutex, so the lock is not held while formatting. The threshold and the stream are atomics and
 * may be changed while other threads log. A stream that is set is not owned here: it must stay
 * open as long as a thread may still be writing to it.
 */
#include "platform/log.h"

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

namespace {

std::atomic<LogLevel> threshold{LogLevel::Info};
std::atomic<std::FILE*> stream{nullptr};
std::mutex writeLock;

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
    }
    return "?";
}

std::string TimeText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::string stamp(text, length);
    stamp += '.';
    const long millis = now.tv_nsec / 1000000;
    // Three digits with leading zeros: 7 ms gives 0, 0, 7 and so ".007".
    for (const long digit : {millis / 100, millis / 10 % 10, millis % 10}) {
        stamp += static_cast<char>('0' + digit);
    }
    return stamp;
}

}  // namespace

void SetLogThreshold(LogLevel level) {
    threshold.store(level);
}

bool LogEnabled(LogLevel level) {
    // Compares by the order of the enumerators, so a new level must be placed in LogLevel by its
    // severity.
    return static_cast<int>(level) >= static_cast<int>(threshold.load());
}

void SetLogStream(std::FILE* output) {
    stream.store(output);
}

void Log(LogLevel level, const char* area, const char* format, ...) {
    if (!LogEnabled(level)) {
        return;
    }
    std::string line = TimeText() + " " + LevelName(level) + " " + area + ": ";
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    // The first pass only measures. It uses up the list it is given, hence the copy; the second
    // pass needs the arguments untouched.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        const size_t start = line.size();
        // One character more for the terminating zero vsnprintf writes; the resize after it cuts
        // that off again, or the whole message if the second pass gave another length.
        line.resize(start + static_cast<size_t>(length) + 1);
        const int written =
            std::vsnprintf(line.data() + start, static_cast<size_t>(length) + 1, format, arguments);
        line.resize(start + static_cast<size_t>(written == length ? length : 0));
    }
    va_end(arguments);
    line += '\n';
    std::FILE* output = stream.load();
    if (output == nullptr) {
        output = stderr;
    }
    std::lock_guard guard(writeLock);
    // A log line that cannot be written has nowhere else to go.
    (void)std::fwrite(line.data(), 1, line.size(), output);
    (void)std::fflush(output);
}
