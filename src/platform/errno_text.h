#pragma once

#include <string>

// The text of an errno value ("No such file or directory"), as strerror gives it but safe on
// any thread: strerror may hand every thread the same buffer.
std::string ErrnoText(int error);
