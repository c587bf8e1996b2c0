// The cameras a relay alone knows, in SQLite: their CID, when they were first and last seen,
// and the salted hash of the viewing password they logged in with last.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "store/camera_registry.h"
#include "store/database.h"

class CidRegistry : public CameraRegistry {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    CidRegistry(Database& database, Clock nowMs);

    // The next CID never given out before, from 1000 upward.
    int32_t Assign() override;
    ClaimResult Claim(int32_t cid) override;
    void Seen(int32_t cid) override;
    void StorePasswordHash(int32_t cid, const std::string& hash) override;
    std::optional<CameraEntry> Find(int32_t cid) override;
    // The CID Assign would give out next, from what this database knows.
    int64_t NextUnassigned();

  private:
    Database& database_;
    Clock nowMs_;
};
