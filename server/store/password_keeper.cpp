/*
 * Hands passwords from the login threads to one worker thread through a map with one slot per
 * camera. Remember fills a slot and wakes the worker, which takes one out, releases the lock and
 * lets Keep decide whether a slow hash is needed. The lock guards the map, the two flags and the
 * stored fingerprints, and is never held while hashing or calling the registry. Stop drops what
 * waits and joins the worker.
 */
#include "store/password_keeper.h"

#include <sodium.h>

#include <chrono>

#include "common/log_text.h"

PasswordKeeper::PasswordKeeper(CameraRegistry& registry, PasswordHasher hasher)
    : registry_(registry), hasher_(hasher) {
    randombytes_buf(fingerprintKey_.data(), fingerprintKey_.size());
    // Started last, when the key is filled, because the worker uses it.
    worker_ = std::thread([this] { Run(); });
}

PasswordKeeper::~PasswordKeeper() {
    // The worker must have ended before the key it reads is wiped.
    Stop();
    sodium_memzero(fingerprintKey_.data(), fingerprintKey_.size());
}

void PasswordKeeper::Remember(int32_t cid, std::string password) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) {
            WipeSecret(password);
            return;
        }
        auto [entry, added] = waiting_.try_emplace(cid);
        if (!added) {
            // Wiped before the assignment below, which would otherwise just let go of the older
            // password's memory.
            WipeSecret(entry->second);
        }
        entry->second = std::move(password);
    }
    changed_.notify_all();
}

bool PasswordKeeper::WaitIdle(int timeoutMs) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [this] { return waiting_.empty() && !busy_; });
}

void PasswordKeeper::Stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (auto& [cid, password] : waiting_) {
            WipeSecret(password);
        }
        waiting_.clear();
    }
    changed_.notify_all();
    // Once joined, the thread is no longer joinable, so the destructor may call Stop again. A
    // password being hashed right now is finished first.
    if (worker_.joinable()) {
        worker_.join();
    }
}

PasswordKeeper::Digest PasswordKeeper::Fingerprint(const std::string& password) const {
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                       fingerprintKey_.data(), fingerprintKey_.size());
    return digest;
}

void PasswordKeeper::Run() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) {
            return;
        }
        auto first = waiting_.begin();
        const int32_t cid = first->first;
        std::string password = std::move(first->second);
        waiting_.erase(first);
        // The map can be empty while this password is still in work; busy_ keeps WaitIdle from
        // returning too early.
        busy_ = true;
        guard.unlock();
        Keep(cid, password);
        WipeSecret(password);
        guard.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void PasswordKeeper::Keep(int32_t cid, std::string& password) {
    const Digest fingerprint = Fingerprint(password);
    const std::optional<CameraEntry> entry = registry_.Find(cid);
    if (!entry) {
        return;
    }
    {
        // The same password as stored last, and nobody (another relay node) stored another
        // one since.
        std::lock_guard guard(lock_);
        auto known = stored_.find(cid);
        // Comparing the hashes notices a change made elsewhere: salts differ, so another node's
        // hash never equals ours, even for the same password.
        if (known != stored_.end() && known->second.hash == entry->passwordHash &&
            sodium_memcmp(known->second.fingerprint.data(), fingerprint.data(),
                          fingerprint.size()) == 0) {
            return;
        }
    }
    std::string hash = entry->passwordHash;
    // Cheapest test first: an empty or outdated hash is replaced anyway, so the slow Verify is
    // skipped for it.
    bool current = !hash.empty() && !hasher_.NeedsRehash(hash) && hasher_.Verify(hash, password);
    if (!current) {
        const std::optional<std::string> made = hasher_.Hash(password);
        if (!made) {
            Log(LogLevel::Error, "registry", "CID %d: the password could not be hashed", cid);
            return;
        }
        hash = *made;
        registry_.StorePasswordHash(cid, hash);
        Log(LogLevel::Debug, "registry", "CID %d: a new viewing password was stored (hashed)", cid);
    }
    std::lock_guard guard(lock_);
    // Also reached when Verify passed, so after a restart a camera costs one slow check and its
    // next logins only a fingerprint. If storing failed, the registry's hash differs from this one
    // and the next login tries again.
    stored_[cid] = {fingerprint, hash};
}
