#include "capture/capture_clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

int64_t SteadyCaptureClock::NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SteadyCaptureClock::SleepUntil(int64_t deadlineUs, std::stop_token stop) {
    using namespace std::chrono;
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    const steady_clock::time_point deadline{microseconds(deadlineUs)};
    wakeUp.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

void RunPaced(CaptureClock& clock, std::stop_token stop, const std::function<bool()>& frame) {
    int64_t dueUs = clock.NowUs();
    while (!stop.stop_requested()) {
        if (!frame()) {
            return;
        }
        dueUs = std::max(dueUs + kFrameIntervalUs, clock.NowUs());
        if (!clock.SleepUntil(dueUs, stop)) {
            return;
        }
    }
}

void FrameRateLimiter::Taken(int64_t nowUs) {
    if (!started_ || nowUs - nextDueUs_ >= intervalUs_) {
        started_ = true;
        nextDueUs_ = nowUs + intervalUs_;
    } else {
        nextDueUs_ += intervalUs_;
    }
}

bool FrameRateLimiter::Accept(int64_t nowUs) {
    if (!Due(nowUs)) {
        return false;
    }
    Taken(nowUs);
    return true;
}
