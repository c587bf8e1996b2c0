// Keeps the hash of each camera's last viewing password up to date without holding a network
// thread: a camera sends its password with every login, the slow hash is made here, on a
// thread of its own, and only when the password is not the one stored already.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "store/camera_registry.h"
#include "store/password_hasher.h"

class PasswordKeeper {
  public:
    PasswordKeeper(CameraRegistry& registry, PasswordHasher hasher);
    ~PasswordKeeper();
    PasswordKeeper(const PasswordKeeper&) = delete;
    PasswordKeeper& operator=(const PasswordKeeper&) = delete;

    // Only the newest password of a camera waits; older ones are wiped unhashed.
    void Remember(int32_t cid, std::string password);
    // True once nothing waits any more (tests).
    bool WaitIdle(int timeoutMs);
    // Ends the thread; passwords still waiting are wiped and hashed at their next login.
    void Stop();

  private:
    using Digest = std::array<unsigned char, 32>;
    void Run();
    void Keep(int32_t cid, std::string& password);
    Digest Fingerprint(const std::string& password) const;

    CameraRegistry& registry_;
    const PasswordHasher hasher_;
    std::array<unsigned char, 32> fingerprintKey_{};  // random per run, never stored

    std::mutex lock_;
    std::condition_variable changed_;
    std::map<int32_t, std::string> waiting_;
    bool busy_ = false;
    bool stopping_ = false;
    // What was stored last per camera, as a keyed fingerprint with the hash made of it: a
    // reconnect with the same password costs no slow hash.
    struct Stored {
        Digest fingerprint{};
        std::string hash;
    };
    std::unordered_map<int32_t, Stored> stored_;
    std::thread worker_;
};
