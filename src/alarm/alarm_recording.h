// What an alarm records beside the pictures: its status texts and its folder.
#pragma once

#include <string>

#include "platform/clock.h"

// The six texts of an alarm start, by mailbox, smart snapshot and relay state.
const char* AlarmStatusText(bool mailboxConfigured, bool snapshotOn, bool loggedIn);

// directory with a '/' at its end, unless it is empty or has one.
std::string WithSeparator(const std::string& directory);

// The record folder of an alarm at `when`: <programDirectory>record/<Y>_<M><D>_<h><m>_<s>/.
std::string RecordFolderName(const std::string& programDirectory, const LocalDateTime& when);

// Makes folder, and the folders above it that are missing. Failures are not reported: the
// pictures written into a missing folder are only missing files.
void MakeRecordFolder(const std::string& folder);
