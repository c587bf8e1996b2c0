/*
 * Escapes text for the log and turns level names into LogLevel values.
 */
#include "common/log_text.h"

#include <cstdio>

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The backslash is escaped too, so a peer that sends the four characters \x0A yields
        // \x5Cx0A, distinct from a real line break.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

bool ParseLogLevel(std::string_view text, LogLevel& level) {
    if (text == "debug") {
        level = LogLevel::Debug;
    } else if (text == "info") {
        level = LogLevel::Info;
    } else if (text == "warn" || text == "warning") {
        level = LogLevel::Warning;
    } else if (text == "error") {
        level = LogLevel::Error;
    } else {
        // An unknown name leaves level as it was; case matters.
        return false;
    }
    return true;
}
