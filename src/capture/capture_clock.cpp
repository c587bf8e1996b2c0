/*
 * Tells monotonic time, sleeps until a deadline or a stop request, and paces or thins frames.
 * SleepUntil has Watch tie the stop token to the eventfd, then polls that descriptor with the time
 * left as its timeout, and falls back to SleepInSteps where this fails. RunPaced calls for frames
 * on a grid of its own making, while FrameRateLimiter picks from frames that arrive at the
 * source's pace.
 */
#include "capture/capture_clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

SteadyCaptureClock::SteadyCaptureClock() : wakeUp_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The callback goes first: it writes to the eventfd.
SteadyCaptureClock::~SteadyCaptureClock() {
    onStop_.reset();
}

int64_t SteadyCaptureClock::NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void SteadyCaptureClock::WakeOnStop::operator()() const noexcept {
    const uint64_t one = 1;
    // Nothing to do about a failure here: the sleep then ends at its deadline.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void SteadyCaptureClock::Watch(const std::stop_token& stop) {
    if (onStop_ && watched_ == stop) {
        return;
    }
    // Destroying the callback waits for one running on another thread, so the old token cannot
    // signal after the read below.
    onStop_.reset();
    // A stop of the token watched before may have left the eventfd signalled.
    uint64_t pending = 0;
    [[maybe_unused]] const ssize_t read = ::read(wakeUp_.Get(), &pending, sizeof pending);
    watched_ = stop;
    onStop_.emplace(stop, WakeOnStop{wakeUp_.Get()});
}

namespace {

// Without the eventfd (descriptors ran out) or a working poll: short sleeps that look at the
// stop in between.
bool SleepInSteps(CaptureClock& clock, int64_t deadlineUs, const std::stop_token& stop) {
    for (int64_t leftUs = deadlineUs - clock.NowUs(); leftUs > 0 && !stop.stop_requested();
         leftUs = deadlineUs - clock.NowUs()) {
        // Steps of at most 50 ms bound how long a stop goes unnoticed.
        const timespec step{0, static_cast<long>(std::min<int64_t>(leftUs, 50000) * 1000)};
        ::nanosleep(&step, nullptr);
    }
    return !stop.stop_requested();
}

}  // namespace

bool SteadyCaptureClock::SleepUntil(int64_t deadlineUs, std::stop_token stop) {
    if (!wakeUp_.Valid()) {
        return SleepInSteps(*this, deadlineUs, stop);
    }
    Watch(stop);
    pollfd wake{wakeUp_.Get(), POLLIN, 0};
    for (;;) {
        if (stop.stop_requested()) {
            return false;
        }
        // Worked out anew each round, so a poll interrupted by a signal does not lengthen the
        // sleep.
        const int64_t leftUs = deadlineUs - NowUs();
        if (leftUs <= 0) {
            return true;
        }
        const timespec timeout{static_cast<time_t>(leftUs / 1000000),
                               static_cast<long>(leftUs % 1000000) * 1000};
        const int ready = ::ppoll(&wake, 1, &timeout, nullptr);
        if (ready > 0) {
            return !stop.stop_requested();
        }
        if (ready < 0 && errno != EINTR) {
            return SleepInSteps(*this, deadlineUs, stop);
        }
    }
}

int64_t FrameIntervalUs(int rate) {
    return 1000000 / std::max(1, rate);
}

void RunPaced(CaptureClock& clock, const std::stop_token& stop, int64_t intervalUs,
              const std::function<bool()>& frame) {
    int64_t dueUs = clock.NowUs();
    while (!stop.stop_requested()) {
        if (!frame()) {
            return;
        }
        // With an interval of 200000, a frame begun at 0 that takes 250000 makes the next due at
        // 250000, and the one after at 450000 at the earliest.
        dueUs = std::max(dueUs + intervalUs, clock.NowUs());
        if (!clock.SleepUntil(dueUs, stop)) {
            return;
        }
    }
}

bool FrameRateLimiter::Due(int64_t nowUs) {
    const int64_t gapUs = lastSeenUs_ >= 0 ? nowUs - lastSeenUs_ : 0;
    lastSeenUs_ = nowUs;
    // The first frame has a gap of 0 and a clock that went back a negative one; both allow no
    // earliness.
    const int64_t earlyUs = std::clamp<int64_t>(gapUs / 2, 0, earlyUs_);
    return !started_ || nowUs + earlyUs >= nextDueUs_;
}

void FrameRateLimiter::Taken(int64_t nowUs) {
    // With 200000 due and the same interval, a frame at 210000 sets the next to 400000, keeping
    // the grid; one at 400000 is a whole interval late and restarts it, giving 600000.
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
