#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "link/relay_events.h"

class QObject;

// Carries relay events from the relay threads to the UI thread. The reporting thread waits
// until the UI thread has handled its event, or until the hand-over is stopped, whichever
// comes first: so the UI thread may stop and join that very relay thread from inside the
// handler (a remote shutdown cleans up first) without a deadlock.
class RelayEventHandOver : public RelayEventSink {
  public:
    // Runs on receiver's thread; true when it started a shutdown of the computer.
    using Handler = std::function<bool(const RelayEvent& event)>;

    RelayEventHandOver(QObject* receiver, Handler handler);
    RelayEventHandOver(const RelayEventHandOver&) = delete;
    RelayEventHandOver& operator=(const RelayEventHandOver&) = delete;

    // Any thread. The handler's result; false for an event that came after Stop or whose
    // thread Stop let go.
    bool Deliver(const RelayEvent& event);
    // Lets every waiting thread go; later events are dropped. May run any number of times.
    void Stop();
    // Events are handed over again, those of threads that Stop let go never.
    void Resume();

    // Deliver, for the link.
    void OnRelayEvent(const RelayEvent& event) override { Deliver(event); }

  private:
    bool Stopped();
    uint64_t Generation();

    QObject* receiver_;
    Handler handler_;
    std::mutex lock_;
    std::condition_variable handled_;
    bool stopped_ = false;
    uint64_t generation_ = 0;  // one more at each Resume
};
