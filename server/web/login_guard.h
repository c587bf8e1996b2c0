// Lock-out of password guessing: a number of failed logins for one CID from one address
// within a window locks that pair out for a while. Unknown CIDs count like known ones, so a
// lock-out tells nothing about which numbers exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class LoginGuard {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds
    struct Settings {
        int failures = 5;
        int64_t windowMs = int64_t{10} * 60 * 1000;
        int64_t lockMs = int64_t{10} * 60 * 1000;
        // Pairs remembered at most; beyond it the stalest are forgotten.
        size_t maxPairs = 100000;
    };
    LoginGuard(Settings settings, Clock nowMs);

    // Told of every failure and success counted here, so that relay nodes can tell each other.
    using Listener =
        std::function<void(const std::string& cid, const std::string& address, bool failed)>;
    void SetListener(Listener listener) { told_ = std::move(listener); }

    // Milliseconds until the pair may try again; 0 when it may now.
    int64_t LockedForMs(const std::string& cid, const std::string& address);
    // Counts a failure; the lock-out it started in ms, or 0.
    int64_t Failed(const std::string& cid, const std::string& address);
    void Succeeded(const std::string& cid, const std::string& address);
    // What another relay node counted: the same, without telling the listener.
    int64_t FailedElsewhere(const std::string& cid, const std::string& address);
    void SucceededElsewhere(const std::string& cid, const std::string& address);

  private:
    struct Pair {
        std::deque<int64_t> failuresMs;
        int64_t lockedUntilMs = 0;
        int64_t lastMs = 0;
    };
    using Key = std::pair<std::string, std::string>;
    void ForgetStale(int64_t now);

    const Settings settings_;
    Clock nowMs_;
    Listener told_;
    std::mutex lock_;
    std::map<Key, Pair> pairs_;
};
