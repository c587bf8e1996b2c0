// What makes relay.db the relay's own: an application id of ours in the file's header, the
// schema version in its user_version, the tables of each version and the steps from one
// version to the next. Every table of the file is made here, so a file of another program or
// of a newer relay is refused before any part reads it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

// "OSRL": in the header of every relay.db (PRAGMA application_id).
inline constexpr int32_t kRelayApplicationId = 0x4F53524C;
// The newest schema version this relay knows (PRAGMA user_version).
int RelaySchemaVersion();

// Brings the open file to the newest version: a new (empty) file gets every table; one of
// ours of an older version goes through the steps in between; a file without our marks whose
// tables are exactly those of one of our versions (what relays wrote before the marks) is
// adopted as that version. False, with error naming the file, for a file of another program
// or of a newer relay; nothing in it is changed then.
bool PrepareRelaySchema(sqlite3* handle, const std::string& path, std::string& error);
