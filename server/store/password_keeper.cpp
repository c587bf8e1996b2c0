#include "store/password_keeper.h"

#include <sodium.h>

#include <chrono>

#include "common/log_text.h"

PasswordKeeper::PasswordKeeper(CameraRegistry& givenRegistry, PasswordHasher givenHasher)
    : registry(givenRegistry), hasher(givenHasher) {
    randombytes_buf(fingerprintKey.data(), fingerprintKey.size());
    worker = std::thread([this] { Run(); });
}

PasswordKeeper::~PasswordKeeper() {
    Stop();
    sodium_memzero(fingerprintKey.data(), fingerprintKey.size());
}

void PasswordKeeper::Remember(int32_t cid, std::string password) {
    {
        std::lock_guard guard(lock);
        if (stopping) {
            WipeSecret(password);
            return;
        }
        auto [entry, added] = waiting.try_emplace(cid);
        if (!added) {
            WipeSecret(entry->second);
        }
        entry->second = std::move(password);
    }
    changed.notify_all();
}

bool PasswordKeeper::WaitIdle(int timeoutMs) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [this] { return waiting.empty() && !busy; });
}

void PasswordKeeper::Stop() {
    {
        std::lock_guard guard(lock);
        stopping = true;
        for (auto& [cid, password] : waiting) {
            WipeSecret(password);
        }
        waiting.clear();
    }
    changed.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

PasswordKeeper::Digest PasswordKeeper::Fingerprint(const std::string& password) const {
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                       fingerprintKey.data(), fingerprintKey.size());
    return digest;
}

void PasswordKeeper::Run() {
    std::unique_lock guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || !waiting.empty(); });
        if (stopping) {
            return;
        }
        auto first = waiting.begin();
        const int32_t cid = first->first;
        std::string password = std::move(first->second);
        waiting.erase(first);
        busy = true;
        guard.unlock();
        Keep(cid, password);
        WipeSecret(password);
        guard.lock();
        busy = false;
        changed.notify_all();
    }
}

void PasswordKeeper::Keep(int32_t cid, std::string& password) {
    const Digest fingerprint = Fingerprint(password);
    const std::optional<CameraEntry> entry = registry.Find(cid);
    if (!entry) {
        return;
    }
    {
        // The same password as stored last, and nobody (another relay node) stored another
        // one since.
        std::lock_guard guard(lock);
        auto known = stored.find(cid);
        if (known != stored.end() && known->second.hash == entry->passwordHash &&
            sodium_memcmp(known->second.fingerprint.data(), fingerprint.data(),
                          fingerprint.size()) == 0) {
            return;
        }
    }
    std::string hash = entry->passwordHash;
    bool current = !hash.empty() && !hasher.NeedsRehash(hash) && hasher.Verify(hash, password);
    if (!current) {
        const std::optional<std::string> made = hasher.Hash(password);
        if (!made) {
            Log(LogLevel::Error, "registry", "CID %d: the password could not be hashed", cid);
            return;
        }
        hash = *made;
        registry.StorePasswordHash(cid, hash);
        Log(LogLevel::Debug, "registry", "CID %d: a new viewing password was stored (hashed)", cid);
    }
    std::lock_guard guard(lock);
    stored[cid] = {fingerprint, hash};
}
