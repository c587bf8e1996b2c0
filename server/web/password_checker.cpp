#include "web/password_checker.h"

#include <sodium.h>

PasswordChecker::PasswordChecker(PasswordHasher givenHasher, size_t givenQueueLimit)
    : hasher(givenHasher), queueLimit(givenQueueLimit) {
    worker = std::thread([this] { Run(); });
}

PasswordChecker::~PasswordChecker() {
    Stop();
}

bool PasswordChecker::Check(std::string hash, std::string password,
                            std::function<void(bool)> done) {
    {
        std::lock_guard guard(lock);
        if (stopping || jobs.size() >= queueLimit) {
            WipeSecret(password);
            return false;
        }
        jobs.push_back({std::move(hash), std::move(password), std::move(done)});
    }
    changed.notify_one();
    return true;
}

void PasswordChecker::Stop() {
    {
        std::lock_guard guard(lock);
        stopping = true;
        for (Job& job : jobs) {
            WipeSecret(job.password);
        }
        jobs.clear();
    }
    changed.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void PasswordChecker::Run() {
    std::unique_lock guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || !jobs.empty(); });
        if (stopping) {
            return;
        }
        Job job = std::move(jobs.front());
        jobs.pop_front();
        guard.unlock();
        bool matches = false;
        if (job.hash.empty()) {
            if (decoyHash.empty()) {
                decoyHash = hasher.Hash("no camera has this hash").value_or("");
            }
            if (!decoyHash.empty()) {
                hasher.Verify(decoyHash, job.password);
            }
        } else {
            matches = hasher.Verify(job.hash, job.password);
        }
        WipeSecret(job.password);
        job.done(matches);
        guard.lock();
    }
}
