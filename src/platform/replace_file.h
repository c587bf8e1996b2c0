#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Replaces the file at path with bytes, given mode. The bytes are written to a new hidden
// file of its own name in the same folder, flushed to the disk and renamed over path, so a
// crash or a full disk leaves either the old file or the whole new one, never half of it.
// A link at path is replaced, not followed. On failure the new file is removed and path is
// as it was. Returns true when the new file is in place.
bool ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Removes what an interrupted ReplaceFile of path left behind: the hidden files of its own
// naming pattern ("<folder>/.<name>.XXXXXX") in path's folder, as long as they are regular
// files of this user. Links, folders, other names and other users' files stay. Returns how
// many were removed.
int RemoveStaleReplacements(const std::string& path);
