#pragma once

#include <string>
#include <vector>

class QWidget;

// The main window's start-at-login operations, for the running program file
// (/proc/self/exe) and the place AutoStartPlaceOfThisUser() gives: the system autostart folder
// where this user may write it, the user's own otherwise. The entry starts the program with
// `arguments` in the current working folder. DisableAutoStartForProgram shows
// kAutoStartDisableFailedText when the program did not start at login or that could not be
// changed.
bool IsAutoStartEnabledForProgram();
void EnableAutoStartForProgram(const std::vector<std::string>& arguments);
void DisableAutoStartForProgram(QWidget* parent);
