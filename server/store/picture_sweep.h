// After a kill during an upload, picture files may lie in alarms/ that no alarm row names
// (written, but the row never came), and retention, which goes by the rows, never removes them.
// The start-up sweep removes them: only the store's own picture files (their names and folders
// as the store makes them, regular files, never through a link), and the folders it empties.
#pragma once

#include <filesystem>

#include "store/alarm_store.h"

// Removes the picture files under dataDir/alarms that no alarm of store names; how many.
// Before the relay takes uploads.
int RemoveUnnamedPictures(AlarmStore& store, const std::filesystem::path& dataDir);

// True for a name the store gives a picture file: 235959-before.jpg, 235959_2-after.jpg,
// 235959-before-full.jpg ...
bool IsAlarmPictureName(const std::string& name);
