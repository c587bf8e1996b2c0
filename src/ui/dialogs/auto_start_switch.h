#pragma once

class QWidget;

// The main window's start-at-login operations, on SystemAutoStartFolder() and the running
// program file (/proc/self/exe). DisableAutoStartForProgram shows kAutoStartDisableFailedText
// when the entry was not there or could not be deleted.
bool IsAutoStartEnabledForProgram();
void EnableAutoStartForProgram();
void DisableAutoStartForProgram(QWidget* parent);
