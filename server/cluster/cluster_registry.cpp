/*
 * Camera records live in a NATS bucket that decides, while the node's own registry mirrors them
 * for times when the bucket cannot be reached. Lookups ask the bucket first and refresh the
 * mirror; changes to existing records go through one compare-and-set loop. A camera whose bucket
 * write fails is put into a pending set by number only, and WriteBack later merges its mirrored
 * entry into the bucket. Online records are separate: they exist only in the bucket and are
 * neither mirrored nor queued.
 */
#include "cluster/cluster_registry.h"

#include "cluster/record_text.h"
#include "common/log_text.h"

namespace {

constexpr char kArea[] = "registry";
// Compare-and-set rounds before a write gives up (each lost round means another node wrote).
constexpr int kAttempts = 64;

std::string OnlineKey(int32_t cid) {
    return "online." + std::to_string(cid);
}

}  // namespace

std::string CameraKey(int32_t cid) {
    return "cam." + std::to_string(cid);
}

// The hash field is written only when there is a hash, while the two times are always present, as
// ParseCameraRecord needs both.
std::string CameraRecordText(const CameraEntry& entry) {
    RecordText record;
    record.Set("first_seen_ms", entry.firstSeenMs).Set("last_seen_ms", entry.lastSeenMs);
    if (!entry.passwordHash.empty()) {
        record.Set("password_hash", entry.passwordHash);
    }
    return record.Text();
}

// A text without either time counts as unreadable: Change then starts a new record, and Find
// reports no camera.
std::optional<CameraEntry> ParseCameraRecord(int32_t cid, std::string_view text) {
    const RecordText record = RecordText::Parse(text);
    const auto first = record.Number("first_seen_ms");
    const auto last = record.Number("last_seen_ms");
    if (!first || !last) {
        return std::nullopt;
    }
    return CameraEntry{cid, *first, *last, record.Get("password_hash")};
}

ClusterRegistry::ClusterRegistry(KvBucket& bucket, CidRegistry& local, std::string nodeName,
                                 Clock nowMs, CidDraw draw)
    : bucket_(bucket),
      local_(local),
      nodeName_(std::move(nodeName)),
      nowMs_(std::move(nowMs)),
      draw_(std::move(draw)) {}

// Only the number is kept, so several changes to one camera during an outage make one entry;
// WriteBack reads the values from the local registry when it runs.
void ClusterRegistry::Later(int32_t cid) {
    std::lock_guard guard(pendingLock_);
    pending_.insert(cid);
}

KvResult ClusterRegistry::Insert(const CameraEntry& entry) {
    return bucket_.Create(CameraKey(entry.cid), CameraRecordText(entry));
}

// Reads the record, edits it and writes it back only if its revision is still the one read. If
// this node read revision 7 and another node has since written 8, Update reports Conflict and the
// next round starts from 8. change may therefore run several times, each time on a fresh entry,
// and must not add up effects outside it.
KvResult ClusterRegistry::Change(int32_t cid, const std::function<void(CameraEntry&)>& change) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        KvValue value;
        const KvResult read = bucket_.Get(CameraKey(cid), value);
        if (read != KvResult::Done) {
            return read;
        }
        std::optional<CameraEntry> entry = ParseCameraRecord(cid, value.value);
        if (!entry) {
            Log(LogLevel::Warning, kArea, "CID %d: the record in %s is unreadable; written anew",
                cid, bucket_.Name().c_str());
            // The new text still goes through Update with the revision just read, so it replaces
            // the unreadable one only if nobody has written the key since.
            entry = CameraEntry{cid, nowMs_(), nowMs_(), {}};
        }
        change(*entry);
        const KvResult written =
            bucket_.Update(CameraKey(cid), CameraRecordText(*entry), value.revision);
        if (written != KvResult::Conflict) {
            return written;
        }
    }
    Log(LogLevel::Warning, kArea, "CID %d: the record could not be written (too many writers)",
        cid);
    // Losing every round is reported like an outage, so the callers put the camera into the
    // pending set instead of dropping the change.
    return KvResult::Unavailable;
}

// Returns 0 when no number could be reserved, so callers must treat 0 as a failure and not as a
// CID.
int32_t ClusterRegistry::Assign() {
    const int64_t now = nowMs_();
    for (int draw = 0; draw < kCidDraws; ++draw) {
        const CameraEntry entry{draw_(), now, now, {}};
        // A camera may have claimed the number at this node while NATS was away.
        if (local_.Find(entry.cid)) {
            continue;
        }
        // Creating cam.<cid> is the reservation: of two nodes that drew one number, one wins
        // and the other draws again.
        const KvResult created = Insert(entry);
        if (created == KvResult::Done) {
            // The mirror learns of the number only after the bucket has granted it; a number lost
            // to another node never gets in here.
            local_.Claim(entry.cid);
            return entry.cid;
        }
        // A failure while the connection still stands uses up one draw and the loop goes on; only
        // a lost connection ends it early.
        if (created != KvResult::Conflict && !bucket_.Connected()) {
            Log(LogLevel::Warning, kArea,
                "no new CID while NATS is not reachable: the camera is asked to log in again");
            return 0;
        }
    }
    Log(LogLevel::Error, kArea, "no CID could be reserved in %d draws", kCidDraws);
    return 0;
}

CameraRegistry::ClaimResult ClusterRegistry::Claim(int32_t cid) {
    const int64_t now = nowMs_();
    // The local claim comes first so that the mirror has an entry if the bucket fails: WriteBack
    // skips pending cameras it cannot find there. Its result is the answer only in that case.
    const ClaimResult mirrored = local_.Claim(cid);
    KvResult known = Change(cid, [now](CameraEntry& entry) { entry.lastSeenMs = now; });
    if (known == KvResult::Done) {
        return ClaimResult::Known;
    }
    if (known == KvResult::NotFound) {
        const KvResult created = Insert(CameraEntry{cid, now, now, {}});
        if (created == KvResult::Done) {
            return ClaimResult::Registered;
        }
        if (created == KvResult::Conflict) {
            return ClaimResult::Known;  // another node registered it a moment ago
        }
    }
    // NATS is away: the camera keeps its number; the bucket learns of it later.
    Later(cid);
    return mirrored;
}

void ClusterRegistry::Seen(int32_t cid) {
    local_.Seen(cid);
    const int64_t now = nowMs_();
    // NotFound is left alone: a sighting does not create a bucket record, and only an unreachable
    // bucket queues the camera.
    if (Change(cid, [now](CameraEntry& entry) { entry.lastSeenMs = now; }) ==
        KvResult::Unavailable) {
        Later(cid);
    }
}

void ClusterRegistry::StorePasswordHash(int32_t cid, const std::string& hash) {
    local_.StorePasswordHash(cid, hash);
    const KvResult written =
        Change(cid, [&hash](CameraEntry& entry) { entry.passwordHash = hash; });
    if (written == KvResult::NotFound) {
        const int64_t now = nowMs_();
        if (Insert(CameraEntry{cid, now, now, hash}) == KvResult::Done) {
            return;
        }
    }
    // written still holds NotFound when the Insert above failed. A camera that another node
    // created in between is thus queued too, and its hash is merged into that record by WriteBack.
    if (written != KvResult::Done) {
        Later(cid);
    }
}

// The bucket's NotFound is final even if the mirror knows the camera; the mirror answers only when
// the bucket could not be read.
std::optional<CameraEntry> ClusterRegistry::Find(int32_t cid) {
    KvValue value;
    const KvResult read = bucket_.Get(CameraKey(cid), value);
    if (read == KvResult::NotFound) {
        return std::nullopt;
    }
    if (read == KvResult::Done) {
        std::optional<CameraEntry> entry = ParseCameraRecord(cid, value.value);
        if (entry) {
            // The copy this node answers from while NATS is away follows the bucket.
            const std::optional<CameraEntry> mirrored = local_.Find(cid);
            if (!mirrored) {
                local_.Claim(cid);
            }
            // The hash is compared first so that an ordinary lookup causes no write to the local
            // registry.
            if (!mirrored || mirrored->passwordHash != entry->passwordHash) {
                local_.StorePasswordHash(cid, entry->passwordHash);
            }
        }
        return entry;
    }
    return local_.Find(cid);
}

// Put overwrites whatever node was named before, so the node that marked the camera last is the
// one recorded.
void ClusterRegistry::MarkOnline(int32_t cid) {
    RecordText record;
    record.Set("node", nodeName_).Set("since_ms", nowMs_());
    bucket_.Put(OnlineKey(cid), record.Text());
}

void ClusterRegistry::MarkOffline(int32_t cid) {
    KvValue value;
    if (bucket_.Get(OnlineKey(cid), value) == KvResult::Done &&
        RecordText::Parse(value.value).Get("node") == nodeName_) {
        bucket_.Delete(OnlineKey(cid));
    }
}

// An empty name also comes back when the bucket cannot be read, so it does not prove that the
// camera is offline.
std::string ClusterRegistry::OnlineNode(int32_t cid) {
    KvValue value;
    if (bucket_.Get(OnlineKey(cid), value) != KvResult::Done) {
        return {};
    }
    return RecordText::Parse(value.value).Get("node");
}

// Has to run before this node marks cameras online, since its new records look just like the old
// ones. It also relies on node names being unique: two nodes of one name would delete each other's
// records.
size_t ClusterRegistry::ForgetOwnOnlineRecords() {
    size_t forgotten = 0;
    for (const std::string& key : bucket_.Keys("online.")) {
        KvValue value;
        if (bucket_.Get(key, value) == KvResult::Done &&
            RecordText::Parse(value.value).Get("node") == nodeName_ &&
            bucket_.Delete(key) == KvResult::Done) {
            ++forgotten;
        }
    }
    if (forgotten > 0) {
        Log(LogLevel::Info, kArea, "%zu online record(s) of an earlier run of node %s removed",
            forgotten, nodeName_.c_str());
    }
    return forgotten;
}

void ClusterRegistry::WriteBack() {
    std::set<int32_t> changed;
    {
        std::lock_guard guard(pendingLock_);
        // The set is taken whole and the lock released before any bucket call. Later locks the
        // same mutex, so holding it through the loop would deadlock on the first failure; cameras
        // queued meanwhile wait for the next call.
        changed.swap(pending_);
    }
    size_t written = 0;
    for (int32_t cid : changed) {
        const std::optional<CameraEntry> mine = local_.Find(cid);
        if (!mine) {
            continue;
        }
        KvResult result = Change(cid, [&mine](CameraEntry& entry) {
            // Another node may have seen the camera more recently: with 5000 in the bucket and
            // 3000 here, 5000 stays.
            entry.lastSeenMs = std::max(entry.lastSeenMs, mine->lastSeenMs);
            // An empty local hash means that this node has none to offer, so it must not wipe the
            // one in the bucket.
            if (!mine->passwordHash.empty()) {
                entry.passwordHash = mine->passwordHash;
            }
        });
        if (result == KvResult::NotFound) {
            result = Insert(*mine);
        }
        if (result == KvResult::Done || result == KvResult::Conflict) {
            ++written;
        } else {
            Later(cid);
        }
    }
    if (!changed.empty()) {
        Log(LogLevel::Info, kArea,
            "%zu of %zu camera record(s) changed while NATS was away written", written,
            changed.size());
    }
}
