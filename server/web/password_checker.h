// Checks viewing passwords against their Argon2id hashes on a thread of its own, so that a
// slow hash never holds a network thread. Only a bounded number of checks wait; a login beyond
// them is told to come back later. A CID without a hash is checked against a hash of nothing
// in particular, so it costs the same time as a wrong password.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "store/password_hasher.h"

class PasswordChecker {
  public:
    PasswordChecker(PasswordHasher hasher, size_t queueLimit);
    ~PasswordChecker();
    PasswordChecker(const PasswordChecker&) = delete;
    PasswordChecker& operator=(const PasswordChecker&) = delete;

    // done(matches) runs on the checking thread. An empty hash never matches. False (done is
    // not called) when too many checks wait or the checker stopped.
    bool Check(std::string hash, std::string password, std::function<void(bool)> done);
    // Ends the thread; checks still waiting are dropped.
    void Stop();

  private:
    struct Job {
        std::string hash;
        std::string password;
        std::function<void(bool)> done;
    };
    void Run();

    const PasswordHasher hasher_;
    const size_t queueLimit_;
    std::string decoyHash_;  // made on the thread at its first need
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};
