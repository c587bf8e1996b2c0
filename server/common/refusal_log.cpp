/*
 * Limits refusal lines by time: Refused logs or counts, and Flush writes the count when the timer
 * fires or Close is called. One mutex guards the counters and the timer.
 */
#include "common/refusal_log.h"

#include "common/log_text.h"

RefusalLog::RefusalLog(boost::asio::io_context& io, const char* area, std::string what,
                       std::chrono::milliseconds interval)
    : area_(area), what_(std::move(what)), interval_(interval), timer_(io) {}

void RefusalLog::Refused(const std::string& reason) {
    std::lock_guard guard(lock_);
    ++total_;
    const auto now = std::chrono::steady_clock::now();
    // Until something is logged, lastLogged_ is only the clock's epoch and can't be compared.
    if (!loggedOnce_ || now - lastLogged_ >= interval_) {
        Log(LogLevel::Warning, area_, "%s", reason.c_str());
        loggedOnce_ = true;
        lastLogged_ = now;
        return;
    }
    ++unlogged_;
    lastReason_ = reason;
    // One timer serves the whole interval. With refusals at 0, 10 and 20 s, the first is logged
    // and the timer reports 2 more at 60 s.
    if (!timerArmed_) {
        timerArmed_ = true;
        timer_.expires_at(lastLogged_ + interval_);
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (!error) {
                Flush();
            }
        });
    }
}

void RefusalLog::Flush() {
    std::lock_guard guard(lock_);
    timerArmed_ = false;
    if (unlogged_ == 0) {
        return;
    }
    Log(LogLevel::Warning, area_, "%zu more %s refused in the last %lld s; the last: %s",
        unlogged_, what_.c_str(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(interval_).count()),
        lastReason_.c_str());
    unlogged_ = 0;
    // The count line opens a new interval itself.
    lastLogged_ = std::chrono::steady_clock::now();
}

void RefusalLog::Close() {
    {
        // Released before Flush, which takes the same non-recursive mutex.
        std::lock_guard guard(lock_);
        timer_.cancel();
    }
    Flush();
}

size_t RefusalLog::Total() const {
    std::lock_guard guard(lock_);
    return total_;
}
