#pragma once

#include <string>

// The folder of the running program file (from /proc/self/exe), ending with '/'.
// Empty when the link cannot be read.
std::string ProgramDirectory();

// The full path of the running program file; empty when it cannot be read.
std::string ProgramFilePath();

// Whether programDirectory is a folder programs are installed into: bin/, sbin/ or games/ of
// /usr, /usr/local, / or installPrefix (the build's install prefix).
bool IsInstalledProgramFolder(const std::string& programDirectory,
                              const std::string& installPrefix);

// The folder the alarm pictures' record/ lies in. keepBesideProgram (a copy of the program in a
// folder of the user's own, which this user may write): its own folder. Otherwise (an
// installed program, or one in a folder this user may not write) the user's data folder:
// "ostavel/" under xdgDataHome when that is absolute, else under home + "/.local/share". The
// program's folder when neither is known. Ends with '/'.
std::string RecordBaseFolderFor(const std::string& programDirectory, bool keepBesideProgram,
                                const char* xdgDataHome, const char* home);

// The same for this process (an installed program never keeps them beside itself; HOME, or the
// user's home folder when it is not set); makes the data folder (readable by the user only)
// when it is the one chosen. Empty when the program's folder is unknown and there is no data
// folder either.
std::string RecordBaseFolder();
