// What an alarm records beside the pictures: its status texts and its folder.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/shown_text.h"

// The six texts of an alarm start, by mailbox, smart snapshot and relay state (UTF-8, shown
// texts: the window translates them).
const char* AlarmStatusText(bool mailboxConfigured, bool snapshotOn, bool loggedIn);

// Shown instead when the alarm's pictures cannot be kept for want of disk space.
inline constexpr char kNoDiskSpaceText[] =
    OSTAVEL_SHOWN_TEXT("ShownText", "磁盘空间不足，报警图片未保存");

// The room asked for each picture about to be written: a picture of 176 x 144 at quality 36
// takes a few kilobytes, never this much.
inline constexpr uint64_t kRoomPerPictureBytes = uint64_t{32} * 1024;

// The room asked for a picture at the full size, width x height: half a byte a pixel, about
// twice what a camera picture at quality 80 takes.
inline constexpr uint64_t FullPictureRoomBytes(int width, int height) {
    return width <= 0 || height <= 0
               ? 0
               : uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height) / 2;
}

// directory with a '/' at its end, unless it is empty or has one.
std::string WithSeparator(const std::string& directory);

// <programDirectory>record/, where the alarm folders lie.
std::string RecordRoot(const std::string& programDirectory);

// The record folder of an alarm at `when`: <programDirectory>record/<Y>_<M><D>_<h><m>_<s>/.
std::string RecordFolderName(const std::string& programDirectory, const LocalDateTime& when);

// Makes the alarm's folder, and the folders above it that are missing, and returns it (ending
// with '/'). When something of that name is there already, the folder made is the first free
// one of <folder>_2, <folder>_3 ...: an earlier alarm's pictures are never written over.
// Failures are not reported: the pictures written into a missing folder are only missing
// files.
std::string MakeRecordFolder(const std::string& folder);
