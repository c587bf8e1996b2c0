/*
 * Counts failed logins per pair of CID and address and locks a pair once enough fall within the
 * window. Local results go through Failed and Succeeded, which update pairs_ under lock_ and then
 * tell the listener; the Elsewhere variants do only the update, so a result from another node is
 * not announced again.
 */
#include "web/login_guard.h"

#include <algorithm>

LoginGuard::LoginGuard(Settings settings, Clock nowMs)
    : settings_(settings), nowMs_(std::move(nowMs)) {}

int64_t LoginGuard::LockedForMs(const std::string& cid, const std::string& address) {
    const int64_t now = nowMs_();
    std::lock_guard guard(lock_);
    auto found = pairs_.find({cid, address});
    if (found == pairs_.end() || found->second.lockedUntilMs <= now) {
        return 0;
    }
    return found->second.lockedUntilMs - now;
}

int64_t LoginGuard::Failed(const std::string& cid, const std::string& address) {
    const int64_t locked = FailedElsewhere(cid, address);
    // Called after lock_ is released, so a listener may call back into the guard.
    if (told_) {
        told_(cid, address, true);
    }
    return locked;
}

void LoginGuard::Succeeded(const std::string& cid, const std::string& address) {
    SucceededElsewhere(cid, address);
    if (told_) {
        told_(cid, address, false);
    }
}

int64_t LoginGuard::FailedElsewhere(const std::string& cid, const std::string& address) {
    const int64_t now = nowMs_();
    std::lock_guard guard(lock_);
    if (pairs_.size() >= settings_.maxPairs) {
        ForgetStale(now);
    }
    Pair& pair = pairs_[{cid, address}];
    pair.lastMs = now;
    // A failure exactly windowMs old no longer counts. With the default settings, the fifth within
    // ten minutes returns 600000.
    while (!pair.failuresMs.empty() && pair.failuresMs.front() <= now - settings_.windowMs) {
        pair.failuresMs.pop_front();
    }
    pair.failuresMs.push_back(now);
    if (static_cast<int>(pair.failuresMs.size()) < settings_.failures) {
        return 0;
    }
    // Counting starts afresh after the lock.
    pair.failuresMs.clear();
    pair.lockedUntilMs = now + settings_.lockMs;
    return settings_.lockMs;
}

void LoginGuard::SucceededElsewhere(const std::string& cid, const std::string& address) {
    std::lock_guard guard(lock_);
    pairs_.erase({cid, address});
}

// The caller must hold lock_. Leaves fewer than maxPairs, so one new pair fits.
void LoginGuard::ForgetStale(int64_t now) {
    const int64_t horizon = now - std::max(settings_.windowMs, settings_.lockMs);
    std::erase_if(pairs_, [&](const auto& entry) {
        return entry.second.lastMs <= horizon && entry.second.lockedUntilMs <= now;
    });
    // Still full (a flood of fresh pairs): the oldest ones go, locks and all.
    while (pairs_.size() >= settings_.maxPairs) {
        auto oldest = std::min_element(
            pairs_.begin(), pairs_.end(),
            [](const auto& a, const auto& b) { return a.second.lastMs < b.second.lastMs; });
        pairs_.erase(oldest);
    }
}
