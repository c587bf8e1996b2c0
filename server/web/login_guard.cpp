#include "web/login_guard.h"

#include <algorithm>

LoginGuard::LoginGuard(Settings givenSettings, Clock givenNowMs)
    : settings(givenSettings), nowMs(std::move(givenNowMs)) {}

int64_t LoginGuard::LockedForMs(const std::string& cid, const std::string& address) {
    const int64_t now = nowMs();
    std::lock_guard guard(lock);
    auto found = pairs.find({cid, address});
    if (found == pairs.end() || found->second.lockedUntilMs <= now) {
        return 0;
    }
    return found->second.lockedUntilMs - now;
}

int64_t LoginGuard::Failed(const std::string& cid, const std::string& address) {
    const int64_t locked = FailedElsewhere(cid, address);
    if (told) {
        told(cid, address, true);
    }
    return locked;
}

void LoginGuard::Succeeded(const std::string& cid, const std::string& address) {
    SucceededElsewhere(cid, address);
    if (told) {
        told(cid, address, false);
    }
}

int64_t LoginGuard::FailedElsewhere(const std::string& cid, const std::string& address) {
    const int64_t now = nowMs();
    std::lock_guard guard(lock);
    if (pairs.size() >= settings.maxPairs) {
        ForgetStale(now);
    }
    Pair& pair = pairs[{cid, address}];
    pair.lastMs = now;
    while (!pair.failuresMs.empty() && pair.failuresMs.front() <= now - settings.windowMs) {
        pair.failuresMs.pop_front();
    }
    pair.failuresMs.push_back(now);
    if (static_cast<int>(pair.failuresMs.size()) < settings.failures) {
        return 0;
    }
    pair.failuresMs.clear();
    pair.lockedUntilMs = now + settings.lockMs;
    return settings.lockMs;
}

void LoginGuard::SucceededElsewhere(const std::string& cid, const std::string& address) {
    std::lock_guard guard(lock);
    pairs.erase({cid, address});
}

void LoginGuard::ForgetStale(int64_t now) {
    const int64_t horizon = now - std::max(settings.windowMs, settings.lockMs);
    std::erase_if(pairs, [&](const auto& entry) {
        return entry.second.lastMs <= horizon && entry.second.lockedUntilMs <= now;
    });
    // Still full (a flood of fresh pairs): the oldest ones go, locks and all.
    while (pairs.size() >= settings.maxPairs) {
        auto oldest = std::min_element(
            pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.second.lastMs < b.second.lastMs; });
        pairs.erase(oldest);
    }
}
