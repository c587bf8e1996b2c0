#include "store/cid_registry.h"

#include <limits>

#include "common/log_text.h"

namespace {

constexpr char kNextCidKey[] = "next_cid";

}  // namespace

CidRegistry::CidRegistry(Database& database, Clock nowMs)
    : database_(database), nowMs_(std::move(nowMs)) {}

int64_t CidRegistry::NextUnassigned() {
    auto lock = database_.Lock();
    Statement read = database_.Prepare("SELECT value FROM relay_meta WHERE key = ?1");
    read.Bind(1, std::string_view(kNextCidKey));
    return std::max<int64_t>(read.Step() ? read.Int(0) : kFirstAssignedCid, kFirstAssignedCid);
}

int32_t CidRegistry::Assign() {
    auto lock = database_.Lock();
    const int64_t now = nowMs_();
    if (!database_.Execute("BEGIN IMMEDIATE")) {
        return 0;
    }
    Statement read = database_.Prepare("SELECT value FROM relay_meta WHERE key = ?1");
    read.Bind(1, std::string_view(kNextCidKey));
    int64_t next = read.Step() ? read.Int(0) : kFirstAssignedCid;
    next = std::max<int64_t>(next, kFirstAssignedCid);
    // Cameras may have claimed numbers of their own; those are skipped.
    Statement taken = database_.Prepare("SELECT 1 FROM cameras WHERE cid = ?1");
    while (next <= std::numeric_limits<int32_t>::max()) {
        taken.Reset().Bind(1, next);
        if (!taken.Step()) {
            break;
        }
        ++next;
    }
    if (next > std::numeric_limits<int32_t>::max()) {
        database_.Execute("ROLLBACK");
        Log(LogLevel::Error, "registry", "no CID left to give out");
        return 0;
    }
    Statement insert = database_.Prepare(
        "INSERT INTO cameras(cid, first_seen_ms, last_seen_ms) VALUES(?1, ?2, ?2)");
    Statement counter =
        database_.Prepare("INSERT OR REPLACE INTO relay_meta(key, value) VALUES(?1, ?2)");
    if (!insert.Bind(1, next).Bind(2, now).Run() ||
        !counter.Bind(1, std::string_view(kNextCidKey)).Bind(2, next + 1).Run() ||
        !database_.Execute("COMMIT")) {
        database_.Execute("ROLLBACK");
        return 0;
    }
    return static_cast<int32_t>(next);
}

CidRegistry::ClaimResult CidRegistry::Claim(int32_t cid) {
    auto lock = database_.Lock();
    const int64_t now = nowMs_();
    Statement update = database_.Prepare("UPDATE cameras SET last_seen_ms = ?2 WHERE cid = ?1");
    if (!update.Bind(1, int64_t{cid}).Bind(2, now).Run()) {
        return ClaimResult::Failed;
    }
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
