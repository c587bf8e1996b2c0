#pragma once

#include <string>

// The folder of the running program file (from /proc/self/exe), ending with '/'.
// Empty when the link cannot be read.
std::string ProgramDirectory();

// The full path of the running program file; empty when it cannot be read.
std::string ProgramFilePath();

// The folder the alarm pictures' record/ lies in. A copy of the program that this user may
// write beside keeps them there, in its own folder. An installed one (/usr/bin, not writable
// for users) uses the user's data folder instead: "ostavel/" under xdgDataHome when that is
// absolute, else under home + "/.local/share". The program's folder when neither is known.
// Ends with '/'.
std::string RecordBaseFolderFor(const std::string& programDirectory, bool mayWriteProgramDirectory,
                                const char* xdgDataHome, const char* home);

// The same for this process; makes the data folder (readable by the user only) when it is the
// one chosen. Empty when the program's folder is unknown and there is no data folder either.
std::string RecordBaseFolder();
