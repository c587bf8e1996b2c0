#pragma once

#include <cstdint>

// Calendar time in whole seconds, and the local date and time, behind an interface so that
// the frame pipeline and its tests can run on a clock of their own.
struct LocalDateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual int64_t NowSeconds() const = 0;
    virtual LocalDateTime LocalNow() const = 0;
};

class SystemClock : public Clock {
  public:
    int64_t NowSeconds() const override;
    LocalDateTime LocalNow() const override;
};
