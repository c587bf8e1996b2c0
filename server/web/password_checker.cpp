/*
 * A single worker thread takes queued jobs in order, runs the slow hash for each and passes the
 * result to its callback. Check, Stop and Run share jobs_ and stopping_ under lock_, and changed_
 * wakes the worker when either changes. A callback must not call Stop, because the worker would
 * then join itself.
 */
#include "web/password_checker.h"

#include <sodium.h>

PasswordChecker::PasswordChecker(PasswordHasher hasher, size_t queueLimit)
    : hasher_(hasher), queueLimit_(queueLimit) {
    // Started last, because Run uses the lock, the queue and the flag at once.
    worker_ = std::thread([this] { Run(); });
}

PasswordChecker::~PasswordChecker() {
    Stop();
}

bool PasswordChecker::Check(std::string hash, std::string password,
                            std::function<void(bool)> done) {
    {
        std::lock_guard guard(lock_);
        if (stopping_ || jobs_.size() >= queueLimit_) {
            WipeSecret(password);
            return false;
        }
        jobs_.push_back({std::move(hash), std::move(password), std::move(done)});
    }
    changed_.notify_one();
    return true;
}

void PasswordChecker::Stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (Job& job : jobs_) {
            WipeSecret(job.password);
        }
        jobs_.clear();
    }
    changed_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void PasswordChecker::Run() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) {
            return;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // Unlocked during the hash and the callback, so that Check can queue meanwhile and done
        // may call Check itself.
        guard.unlock();
        bool matches = false;
        if (job.hash.empty()) {
            // decoyHash_ is used on this thread alone and so needs no lock; matches stays false
            // whatever Verify says.
            if (decoyHash_.empty()) {
                decoyHash_ = hasher_.Hash("no camera has this hash").value_or("");
            }
            if (!decoyHash_.empty()) {
                hasher_.Verify(decoyHash_, job.password);
            }
        } else {
            matches = hasher_.Verify(job.hash, job.password);
        }
        WipeSecret(job.password);
        job.done(matches);
        guard.lock();
    }
}
