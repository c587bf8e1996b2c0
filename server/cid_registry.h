// The cameras the relay knows, in SQLite: their CID, when they were first and last seen,
// and the salted hash of the viewing password they logged in with last.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "database.h"

inline constexpr int32_t kFirstAssignedCid = 1000;

struct CameraEntry {
    int32_t cid = 0;
    int64_t firstSeenMs = 0;
    int64_t lastSeenMs = 0;
    std::string passwordHash;  // empty until the first login's password was hashed
};

class CidRegistry {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    CidRegistry(Database& database, Clock nowMs);

    // A login without CID: the next CID never given out before, from 1000 upward, stored at
    // once. 0 when none could be stored.
    int32_t Assign();
    enum class ClaimResult { Known, Registered, Failed };
    // A login with a CID: known ones keep it, unknown ones are registered.
    ClaimResult Claim(int32_t cid);
    // Last seen = now (a logout, a connection that ended).
    void Seen(int32_t cid);
    void StorePasswordHash(int32_t cid, const std::string& hash);
    std::optional<CameraEntry> Find(int32_t cid);

  private:
    Database& database;
    Clock nowMs;
};
