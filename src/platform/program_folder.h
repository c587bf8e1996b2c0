#pragma once

#include <string>

// The folder of the running program file (from /proc/self/exe), ending with '/'.
// Empty when the link cannot be read.
std::string ProgramDirectory();

// The full path of the running program file; empty when it cannot be read.
std::string ProgramFilePath();
