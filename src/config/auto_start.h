// Start at login for every user of the machine: a desktop entry in the system autostart
// folder whose Exec key starts this program.
#pragma once

#include <string>
#include <string_view>

inline constexpr char kAutoStartEntryName[] = "OstavelAutoStart.desktop";

// "autostart/" under the first entry of xdgConfigDirs (the value of XDG_CONFIG_DIRS, a colon
// separated list); "/etc/xdg/autostart/" when it is null, empty or its first entry is empty
// or not absolute. Always ends with '/'.
std::string AutoStartFolderFor(const char* xdgConfigDirs);
// The same for the XDG_CONFIG_DIRS of this process.
std::string SystemAutoStartFolder();

// The Exec value that starts programPath with no arguments, quoted and escaped by the desktop
// entry rules. Empty when the path cannot be written into an entry (not absolute, not UTF-8,
// or holding a control character).
std::string DesktopEntryExecValue(std::string_view programPath);
// The whole entry for programPath; empty when DesktopEntryExecValue is empty.
std::string AutoStartEntryText(std::string_view programPath);

// Reads Exec of the [Desktop Entry] group from an entry's text; empty when there is none.
std::string ExecValueOfEntry(std::string_view entryText);

// True when folder holds the entry as a regular file (a link to one counts) whose Exec is not
// empty. Opens the entry for reading only, so a user who may not change the
// folder still sees the true state. Whose program the entry starts is not compared.
bool IsAutoStartEnabled(const std::string& folder);

// Writes the entry for programPath into folder (creating the last level of folder when it is
// missing), replacing an existing one as a whole: a temporary file renamed over it, so a
// failure leaves the old entry as it was. False when nothing was written.
bool EnableAutoStart(const std::string& folder, const std::string& programPath);

// Deletes the entry. False when it was not there or could not be deleted.
bool DisableAutoStart(const std::string& folder);
