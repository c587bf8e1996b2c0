// The program's one logging helper: a line on the standard error stream (which the journal
// takes when the program runs as a service) with the local time, the level and the area,
//   2024-05-01 12:00:00.123 warning capture: /dev/video0 stopped delivering: No such device
// The relay protocol's own diagnostic lines are not log lines; they keep their form and go to
// the standard output at Debug only.
#pragma once

#include <cstdio>

enum class LogLevel { Debug, Info, Warning, Error };

// Lines below threshold are dropped; Info until set (OSTAVEL_LOG=debug sets Debug).
void SetLogThreshold(LogLevel threshold);
bool LogEnabled(LogLevel level);
// Where lines go; stderr until set. Tests point it at a file of their own.
void SetLogStream(std::FILE* stream);

// area names the part of the program ("capture", "encoder", "relay"); format is printf's.
// Each line is written whole, so lines of different threads never interleave.
void Log(LogLevel level, const char* area, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
