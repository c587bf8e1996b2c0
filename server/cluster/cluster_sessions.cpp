/*
 * Web sessions are stored under the hash of their token, in a NATS bucket and in this node's
 * memory. A lookup asks the bucket first, falls back to memory where the bucket cannot know
 * better, and then compares the session's password stamp with the camera's current password.
 * Sessions that the bucket has not accepted are marked as unwritten until WriteBack delivers them.
 * One mutex guards both in-memory collections and is not held during bucket calls.
 */
#include "cluster/cluster_sessions.h"

#include "cluster/record_text.h"
#include "common/log_text.h"

namespace {

constexpr char kArea[] = "web";
// Sessions a node remembers at most (the oldest ending first are forgotten beyond).
constexpr size_t kRemembered = 100000;

std::string Key(const std::string& hash) {
    return "s." + hash;
}

}  // namespace

ClusterSessions::ClusterSessions(KvBucket& bucket, CameraRegistry& registry, int64_t lifetimeMs,
                                 Clock nowMs)
    : bucket_(bucket), registry_(registry), lifetimeMs_(lifetimeMs), nowMs_(std::move(nowMs)) {}

// When the memory is full, a new hash pushes out the session that ends first, found by scanning
// the whole map; updating a remembered hash pushes out nothing.
void ClusterSessions::Remember(const std::string& hash, const Stored& stored) {
    std::lock_guard guard(lock_);
    if (seen_.size() >= kRemembered && seen_.count(hash) == 0) {
        auto soonest = seen_.begin();
        for (auto entry = seen_.begin(); entry != seen_.end(); ++entry) {
            if (entry->second.expiresMs < soonest->second.expiresMs) {
                soonest = entry;
            }
        }
        // The mark goes with the entry, because WriteBack needs the details in seen_ and could do
        // nothing with a hash alone.
        unwritten_.erase(soonest->first);
        seen_.erase(soonest);
    }
    seen_[hash] = stored;
}

void ClusterSessions::Forget(const std::string& hash) {
    std::lock_guard guard(lock_);
    seen_.erase(hash);
    unwritten_.erase(hash);
}

std::optional<std::string> ClusterSessions::Create(int32_t cid, const std::string& passwordHash) {
    const std::string token = NewSessionToken();
    const std::string hash = SessionTokenHash(token);
    const Stored stored{cid, nowMs_() + lifetimeMs_, PasswordStamp(passwordHash)};
    RecordText record;
    record.Set("cid", cid).Set("expires_ms", stored.expiresMs).Set("password_stamp", stored.stamp);
    const KvResult written = bucket_.Create(Key(hash), record.Text());
    if (written == KvResult::Conflict) {
        return std::nullopt;  // a token that exists already: never handed out twice
    }
    // Remembered before it is marked as unwritten, so that WriteBack finds the details of a marked
    // hash.
    Remember(hash, stored);
    if (written != KvResult::Done) {
        Log(LogLevel::Warning, kArea,
            "CID %d: a session opened while NATS is away is good at this node until it is back",
            cid);
        std::lock_guard guard(lock_);
        unwritten_.insert(hash);
    }
    return token;
}

std::optional<WebSession> ClusterSessions::Find(std::string_view token) {
    if (!WebSessionStore::IsTokenForm(token)) {
        return std::nullopt;
    }
    const std::string hash = SessionTokenHash(token);
    std::optional<Stored> stored;
    KvValue value;
    const KvResult read = bucket_.Get(Key(hash), value);
    if (read == KvResult::Done) {
        const RecordText record = RecordText::Parse(value.value);
        const auto cid = record.Number("cid");
        const auto expires = record.Number("expires_ms");
        // The number is checked against the int32_t range before the cast; a value outside it
        // makes the record count as unreadable rather than naming a different camera.
        if (cid && expires && *cid > 0 && *cid <= INT32_MAX) {
            stored = Stored{static_cast<int32_t>(*cid), *expires, record.Get("password_stamp")};
            Remember(hash, *stored);
        }
    } else {
        std::lock_guard guard(lock_);
        // Ended at another node (NotFound), or only this node knows now (Unavailable, or
        // opened here while NATS was away).
        if (auto found = seen_.find(hash);
            found != seen_.end() && (read == KvResult::Unavailable || unwritten_.count(hash) > 0)) {
            stored = found->second;
        }
    }
    // Reached when the bucket has no usable record and memory may not stand in for it. The
    // remembered copy goes too, or a later outage would bring the ended session back.
    if (!stored) {
        Forget(hash);
        return std::nullopt;
    }
    // The end itself is already too late: a session with expiresMs 1000 fails at 1000, matching
    // Prune. Memory is left for Prune to clear.
    if (nowMs_() >= stored->expiresMs) {
        return std::nullopt;
    }
    // The camera's current password must still be the one the viewer gave.
    const std::optional<CameraEntry> camera = registry_.Find(stored->cid);
    // A camera that is gone, has no password or has a new one ends the session for good, not just
    // for this request.
    if (!camera || camera->passwordHash.empty() ||
        PasswordStamp(camera->passwordHash) != stored->stamp) {
        Revoke(token);
        return std::nullopt;
    }
    return WebSession{stored->cid, stored->expiresMs, hash.substr(0, 8)};
}

void ClusterSessions::Revoke(std::string_view token) {
    if (!WebSessionStore::IsTokenForm(token)) {
        return;
    }
    const std::string hash = SessionTokenHash(token);
    Forget(hash);
    bucket_.Delete(Key(hash));
}

// Clears only this node's memory and returns how many sessions went; the bucket is not touched.
int ClusterSessions::Prune() {
    const int64_t now = nowMs_();
    std::lock_guard guard(lock_);
    int removed = 0;
    for (auto entry = seen_.begin(); entry != seen_.end();) {
        if (entry->second.expiresMs <= now) {
            unwritten_.erase(entry->first);
            entry = seen_.erase(entry);
            ++removed;
        } else {
            ++entry;
        }
    }
    return removed;
}

void ClusterSessions::WriteBack() {
    // The details are copied under the lock so that the bucket writes below can run without it.
    std::map<std::string, Stored> pending;
    {
        std::lock_guard guard(lock_);
        for (const std::string& hash : unwritten_) {
            if (auto found = seen_.find(hash); found != seen_.end()) {
                pending[hash] = found->second;
            }
        }
    }
    for (const auto& [hash, stored] : pending) {
        RecordText record;
        record.Set("cid", stored.cid)
            .Set("expires_ms", stored.expiresMs)
            .Set("password_stamp", stored.stamp);
        const KvResult written = bucket_.Create(Key(hash), record.Text());
        // Conflict means the key is already there, for instance because an earlier write arrived
        // and its reply was lost. After other results the mark stays for the next call.
        if (written == KvResult::Done || written == KvResult::Conflict) {
            std::lock_guard guard(lock_);
            unwritten_.erase(hash);
        }
    }
}
