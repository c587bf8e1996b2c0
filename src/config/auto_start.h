// Start at login: a desktop entry whose Exec key starts this program, with its options and in
// its working folder. Where this user may write the system autostart folder (root does), for
// every user of the machine, in that folder; for any other user, in the user's own autostart
// folder, whose entry of the same name overrides the system one by the XDG autostart rules
// (and hides it with Hidden=true).
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr char kAutoStartEntryName[] = "OstavelAutoStart.desktop";

// "autostart/" under the first entry of xdgConfigDirs (the value of XDG_CONFIG_DIRS, a colon
// separated list); "/etc/xdg/autostart/" when it is null, empty or its first entry is empty
// or not absolute. Always ends with '/'.
std::string AutoStartFolderFor(const char* xdgConfigDirs);
// The same for the XDG_CONFIG_DIRS of this process.
std::string SystemAutoStartFolder();

// The Exec value of a command line (the program's absolute path first, then its arguments),
// every part quoted and escaped by the desktop entry rules. Empty when it cannot be written into
// an entry (no program, a program path that is not absolute, a part that is not UTF-8 or holds
// a control character).
std::string DesktopEntryExecValue(const std::vector<std::string>& command);
// The same for a program without arguments.
std::string DesktopEntryExecValue(std::string_view programPath);

// What the entry starts: the program with the options it runs with now, in the folder it runs
// in (its configuration, and with it the camera number, lies there), so that the start at
// login starts the same camera.
struct AutoStartCommand {
    std::string program{};                 // absolute
    std::vector<std::string> arguments{};  // after the program
    std::string workingFolder{};           // absolute; empty: the session's (the home folder)
};
// The whole entry: TryExec, Exec and Path. Empty when DesktopEntryExecValue is empty or the
// working folder cannot be written into an entry.
std::string AutoStartEntryText(const AutoStartCommand& command);

// "autostart/" under xdgConfigHome when it is absolute, else under home + "/.config"; empty
// when neither is known. Ends with '/'.
std::string UserAutoStartFolderFor(const char* xdgConfigHome, const char* home);

// Reads a key of the [Desktop Entry] group from an entry's text; empty when there is none.
std::string ValueOfEntry(std::string_view entryText, std::string_view key);
std::string ExecValueOfEntry(std::string_view entryText);

enum class AutoStartEntry {
    Missing,  // no regular file of that name (a link to one counts as one)
    Starts,   // an entry with an Exec, not hidden
    Inert,    // an entry that starts nothing: no Exec, or Hidden=true
};
// Opens the entry for reading only, so a user who may not change the folder still sees the
// true state. Whose program the entry starts is not compared.
AutoStartEntry ReadAutoStartEntry(const std::string& folder);

// True when folder's entry starts a program.
bool IsAutoStartEnabled(const std::string& folder);

// Writes the entry for command into folder (creating the last level of folder when it is
// missing), replacing an existing one as a whole: a temporary file renamed over it, so a
// failure leaves the old entry as it was. False when nothing was written.
bool EnableAutoStart(const std::string& folder, const AutoStartCommand& command);

// Deletes the entry. False when it was not there or could not be deleted.
bool DisableAutoStart(const std::string& folder);

// The folders the switch uses for this user.
struct AutoStartPlace {
    std::string systemFolder;
    // Empty: the switch acts on the system folder. Otherwise it acts here, and this folder's
    // entry, when there is one, is what applies to the user.
    std::string userFolder;
};

// userFolder is used when the system folder may not be written (or made) by this user.
AutoStartPlace AutoStartPlaceFor(const std::string& systemFolder, bool maySystemFolderBeWritten,
                                 const std::string& userFolder);
// The same for this process: XDG_CONFIG_DIRS, XDG_CONFIG_HOME, HOME and the access rights of
// this user.
AutoStartPlace AutoStartPlaceOfThisUser();

// Whether the program starts at this user's login: the user's entry where there is one (user
// place), else the system entry.
bool IsAutoStartEnabled(const AutoStartPlace& place);
// Writes the entry where the place says (making the user's folder and its parents when they
// are missing). False when nothing was written.
bool EnableAutoStart(const AutoStartPlace& place, const AutoStartCommand& command);
// The system place deletes the entry. The user place deletes the user's entry, or, when the
// system entry would start the program, writes a user entry with Hidden=true over it (the
// user may not delete that one). False when the program did not start at login or nothing
// could be changed.
bool DisableAutoStart(const AutoStartPlace& place);
