// How the desktop reads the Exec value of a desktop entry, for tests that check the entries
// the program writes.
#pragma once

#include <string>
#include <vector>

// The string escapes first, then the quoting rules and "%%". Returns the arguments; empty on
// a value the rules do not allow.
std::vector<std::string> SplitExec(const std::string& value);
