// The alarm folders under record/: which names are ours, what they hold, and removing one.
// Nothing here follows a link, and nothing that is not an alarm folder of this program, or
// not this user's, is ever taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whether name is one the alarm recording gives its folders: the local date and time of the
// alarm as "<year>_<month><day>_<hour><minute>_<second>", every number without leading zeros
// (2012_1028_1246_5), and the numbers those of a real date and time; or such a name with
// "_2", "_3" ... after it, which a later alarm of the same name got (2012_1028_1246_5_2).
bool IsAlarmFolderName(const std::string& name);

// Whether name is one of the picture files the recording writes into an alarm folder:
// "00.jpg" to "99.jpg", "101.jpg", "102.jpg".
bool IsAlarmPictureName(const std::string& name);

struct AlarmFolder {
    std::string name;
    int64_t modifiedNs = 0;  // the folder's modification time, or its full/'s when later
};

// The alarm folders directly in recordRoot (real folders of this user, no links), oldest
// first. Empty when recordRoot is missing or is itself a link.
std::vector<AlarmFolder> ListAlarmFolders(const std::string& recordRoot);

// The disk space the pictures in the alarm folder `name` take, with those in its full/ (the
// same pictures at the capture size).
uint64_t AlarmFolderBytes(const std::string& recordRoot, const std::string& name);

// Removes the pictures of the alarm folder `name` in recordRoot, and those of its full/, and
// then each folder when nothing else is left in it. Returns the disk space freed.
uint64_t RemoveAlarmFolder(const std::string& recordRoot, const std::string& name);
