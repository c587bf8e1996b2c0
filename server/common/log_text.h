// What the relay's log lines need beyond the program's logging helper: peer text made safe
// for a line, and the --log-level names.
#pragma once

#include <string>
#include <string_view>

#include "platform/log.h"

// Text from a peer made safe for one log line: printable ASCII stays, everything else
// (control bytes, line breaks, GBK bytes, backslashes) becomes \xNN.
std::string Printable(std::string_view text);
// "debug", "info", "warn"/"warning", "error".
bool ParseLogLevel(std::string_view text, LogLevel& level);
