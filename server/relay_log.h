// The relay server's log: one line per event on stderr with time, level and area, so that
// journald (or a terminal) shows what happened to which camera. Nothing a peer sent goes into
// a line unescaped, and no password ever does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Lines below this level are dropped (default Info).
void SetLogThreshold(LogLevel level);
bool ParseLogLevel(std::string_view text, LogLevel& level);

// Where finished lines go instead of stderr (tests); an empty function restores stderr.
using LogSink = std::function<void(LogLevel level, std::string_view area, std::string_view text)>;
void SetLogSink(LogSink sink);

void LogLine(LogLevel level, std::string_view area, std::string_view text);
void Logf(LogLevel level, const char* area, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Text from a peer made safe for one log line: printable ASCII stays, everything else
// (control bytes, line breaks, GBK bytes) becomes \xNN.
std::string Printable(std::string_view text);
