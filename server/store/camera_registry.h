// What the relay knows of its cameras: their CID, when they were first and last seen, and the
// salted hash of the viewing password they logged in with last. One interface, kept in SQLite
// by a relay alone (CidRegistry) and in a NATS key-value bucket by relays that share their
// cameras (ClusterRegistry).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct CameraEntry {
    int32_t cid = 0;
    int64_t firstSeenMs = 0;
    int64_t lastSeenMs = 0;
    std::string passwordHash;  // empty until the first login's password was hashed
};

class CameraRegistry {
  public:
    virtual ~CameraRegistry() = default;
    // A login without CID: a CID drawn at random that no camera has (cid_draw.h), stored at
    // once. 0 when none could be stored.
    virtual int32_t Assign() = 0;
    enum class ClaimResult { Known, Registered, Failed };
    // A login with a CID: known ones keep it, unknown ones are registered.
    virtual ClaimResult Claim(int32_t cid) = 0;
    // Last seen = now (a logout, a connection that ended).
    virtual void Seen(int32_t cid) = 0;
    virtual void StorePasswordHash(int32_t cid, const std::string& hash) = 0;
    virtual std::optional<CameraEntry> Find(int32_t cid) = 0;
};
