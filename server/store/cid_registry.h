// The cameras a relay alone knows, in SQLite: their CID, when they were first and last seen,
// and the salted hash of the viewing password they logged in with last.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "store/camera_registry.h"
#include "store/cid_draw.h"
#include "store/database.h"

class CidRegistry : public CameraRegistry {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    // draw: where new CIDs come from (tests give a sequence of their own).
    CidRegistry(Database& database, Clock nowMs, CidDraw draw = DrawCid);

    int32_t Assign() override;
    ClaimResult Claim(int32_t cid) override;
    void Seen(int32_t cid) override;
    void StorePasswordHash(int32_t cid, const std::string& hash) override;
    std::optional<CameraEntry> Find(int32_t cid) override;

  private:
    Database& database_;
    Clock nowMs_;
    CidDraw draw_;
};
