#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "platform/file_handle.h"

// A monotonic clock in microseconds with a sleep that a stop request ends at once. The capture
// sources pace and thin their frames by it, so tests can run them on a clock of their own.
class CaptureClock {
  public:
    virtual ~CaptureClock() = default;
    virtual int64_t NowUs() = 0;
    // Returns when NowUs() has reached deadlineUs (true) or a stop was requested (false).
    virtual bool SleepUntil(int64_t deadlineUs, std::stop_token stop) = 0;
};

// Sleeps in one poll with a timeout on an eventfd that a stop request signals. The stop
// callback is registered once per stop token (once per streaming run), not for every sleep:
// a paced frame costs a single system call of waiting. Sleeps belong to one thread at a time.
class SteadyCaptureClock : public CaptureClock {
  public:
    SteadyCaptureClock();
    ~SteadyCaptureClock() override;
    SteadyCaptureClock(const SteadyCaptureClock&) = delete;
    SteadyCaptureClock& operator=(const SteadyCaptureClock&) = delete;

    int64_t NowUs() override;
    bool SleepUntil(int64_t deadlineUs, std::stop_token stop) override;

  private:
    struct WakeOnStop {
        int fd;
        void operator()() const noexcept;
    };
    void Watch(const std::stop_token& stop);

    UniqueFd wakeUp_;
    std::stop_token watched_;
    std::optional<std::stop_callback<WakeOnStop>> onStop_;
};

inline constexpr int64_t kFrameIntervalUs = 200000;  // five frames a second

// The time between frames at `rate` frames a second (at least one a second).
int64_t FrameIntervalUs(int rate);

// Calls frame at once and then every intervalUs on clock, until a stop is requested or frame
// returns false. A frame that came late moves the grid rather than causing a burst.
void RunPaced(CaptureClock& clock, const std::stop_token& stop, int64_t intervalUs,
              const std::function<bool()>& frame);

// Lets through at most one frame per interval, on a fixed grid so that a 30-per-second source
// yields five a second rather than drifting lower with its jitter. After a gap longer than an
// interval the grid starts anew, so a source that pauses never gets a burst afterwards. A frame
// up to earlyUs before its place on the grid counts as on time (a source at 15 a second whose
// every third frame is due lands a little early now and then), but never one that is nearer
// to the frame before than to its place: up to half the time between the frames seen.
class FrameRateLimiter {
  public:
    explicit FrameRateLimiter(int64_t intervalUs = kFrameIntervalUs, int64_t earlyUs = 0)
        : intervalUs_(intervalUs), earlyUs_(earlyUs) {}
    // Whether a frame seen now may be handed on; called for every frame seen.
    bool Due(int64_t nowUs);
    // Records that a frame seen now was handed on.
    void Taken(int64_t nowUs);
    bool Accept(int64_t nowUs);

  private:
    int64_t intervalUs_;
    int64_t earlyUs_;
    int64_t nextDueUs_ = 0;
    int64_t lastSeenUs_ = -1;
    bool started_ = false;
};
