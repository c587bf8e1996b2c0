/*
 * Passes each event to the receiver's thread as a queued call and holds the reporting thread until
 * the handler's result is there. One lock guards the stop flag, the generation and the results,
 * and one condition variable wakes the waiting threads. A call remembers the generation it began
 * under, so one left over from before a Resume is recognised and dropped.
 */
#include "ui/app/relay_event_hand_over.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <memory>
#include <utility>

RelayEventHandOver::RelayEventHandOver(QObject* receiver, Handler handler)
    : receiver_(receiver), handler_(std::move(handler)) {}

bool RelayEventHandOver::Stopped() {
    std::lock_guard guard(lock_);
    return stopped_;
}

bool RelayEventHandOver::Deliver(const RelayEvent& event) {
    // Waiting here would block the very thread that has to run the queued call, so the handler is
    // called directly.
    if (QThread::currentThread() == receiver_->thread()) {
        return !Stopped() && handler_(event);
    }
    struct Pending {
        bool done = false;
        bool result = false;
    };
    // Shared, because the queued call may still run after a stop has let Deliver return.
    auto pending = std::make_shared<Pending>();
    uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (stopped_) {
            return false;
        }
        generation = generation_;
    }
    QMetaObject::invokeMethod(
        receiver_,
        [this, pending, event, generation] {
            // An event whose thread was let go by a stop is not acted on any more.
            if (Stopped() || Generation() != generation) {
                std::lock_guard guard(lock_);
                pending->done = true;
                handled_.notify_all();
                return;
            }
            // Runs without the lock, so the handler itself can call Stop, which takes it.
            const bool result = handler_(event);
            std::lock_guard guard(lock_);
            pending->result = result;
            pending->done = true;
            handled_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock guard(lock_);
    // A thread let go by a stop stays let go, also when the hand-over resumed meanwhile.
    handled_.wait(guard, [&] { return pending->done || stopped_ || generation_ != generation; });
    return pending->result;
}

uint64_t RelayEventHandOver::Generation() {
    std::lock_guard guard(lock_);
    return generation_;
}

void RelayEventHandOver::Resume() {
    std::lock_guard guard(lock_);
    stopped_ = false;
    ++generation_;
    handled_.notify_all();
}

void RelayEventHandOver::Stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    handled_.notify_all();
}
