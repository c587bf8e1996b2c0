/*
 * Keeps one row per CID in the cameras table. Each method holds the database lock from its first
 * statement to its last, because Changes() tells of the connection's latest write and another
 * thread's write in between would falsify it. A new row starts with equal first and last seen
 * times and no password hash; later calls only update it.
 */
#include "store/cid_registry.h"

#include "common/log_text.h"

CidRegistry::CidRegistry(Database& database, Clock nowMs, CidDraw draw)
    : database_(database), nowMs_(std::move(nowMs)), draw_(std::move(draw)) {}

int32_t CidRegistry::Assign() {
    auto lock = database_.Lock();
    const int64_t now = nowMs_();
    // The row is the reservation: a number a camera has (given or claimed) is never taken.
    Statement insert = database_.Prepare(
        "INSERT OR IGNORE INTO cameras(cid, first_seen_ms, last_seen_ms) VALUES(?1, ?2, ?2)");
    for (int draw = 0; draw < kCidDraws; ++draw) {
        const int32_t cid = draw_();
        // A database error ends the attempts; only a taken number is worth another draw.
        if (!insert.Reset().Bind(1, int64_t{cid}).Bind(2, now).Run()) {
            return 0;
        }
        // INSERT OR IGNORE succeeds on a taken CID too but changes no row: 0 means draw again, 1
        // means the number is reserved.
        if (database_.Changes() > 0) {
            return cid;
        }
    }
    Log(LogLevel::Error, "registry", "no free CID in %d draws", kCidDraws);
    return 0;
}

CidRegistry::ClaimResult CidRegistry::Claim(int32_t cid) {
    auto lock = database_.Lock();
    const int64_t now = nowMs_();
    Statement update = database_.Prepare("UPDATE cameras SET last_seen_ms = ?2 WHERE cid = ?1");
    if (!update.Bind(1, int64_t{cid}).Bind(2, now).Run()) {
        return ClaimResult::Failed;
    }
    // An UPDATE that matches no row still succeeds, so the count tells a known camera from one to
    // register.
    if (database_.Changes() > 0) {
        return ClaimResult::Known;
    }
    Statement insert = database_.Prepare(
        "INSERT INTO cameras(cid, first_seen_ms, last_seen_ms) VALUES(?1, ?2, ?2)");
    return insert.Bind(1, int64_t{cid}).Bind(2, now).Run() ? ClaimResult::Registered
                                                           : ClaimResult::Failed;
}

void CidRegistry::Seen(int32_t cid) {
    auto lock = database_.Lock();
    Statement update = database_.Prepare("UPDATE cameras SET last_seen_ms = ?2 WHERE cid = ?1");
    // A CID without a row stays without one: nothing is inserted here.
    update.Bind(1, int64_t{cid}).Bind(2, nowMs_()).Run();
}

void CidRegistry::StorePasswordHash(int32_t cid, const std::string& hash) {
    auto lock = database_.Lock();
    Statement update = database_.Prepare("UPDATE cameras SET password_hash = ?2 WHERE cid = ?1");
    update.Bind(1, int64_t{cid}).Bind(2, hash).Run();
}

std::optional<CameraEntry> CidRegistry::Find(int32_t cid) {
    auto lock = database_.Lock();
    Statement select = database_.Prepare(
        "SELECT first_seen_ms, last_seen_ms, password_hash FROM cameras WHERE cid = ?1");
    select.Bind(1, int64_t{cid});
    // A failed read ends here as well, so an empty result does not prove that the CID is unknown.
    if (!select.Step()) {
        return std::nullopt;
    }
    CameraEntry entry;
    entry.cid = cid;
    entry.firstSeenMs = select.Int(0);
    entry.lastSeenMs = select.Int(1);
    entry.passwordHash = select.IsNull(2) ? std::string() : select.Text(2);
    return entry;
}
