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
    if (QThread::currentThread() == receiver_->thread()) {
        return !Stopped() && handler_(event);
    }
    struct Pending {
        bool done = false;
        bool result = false;
    };
    auto pending = std::make_shared<Pending>();
    if (Stopped()) {
        return false;
    }
    QMetaObject::invokeMethod(
        receiver_,
        [this, pending, event] {
            // An event whose thread was let go by a stop is not acted on any more.
            if (Stopped()) {
                std::lock_guard guard(lock_);
                pending->done = true;
                return;
            }
            const bool result = handler_(event);
            std::lock_guard guard(lock_);
            pending->result = result;
            pending->done = true;
            handled_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock guard(lock_);
    handled_.wait(guard, [&] { return pending->done || stopped_; });
    return pending->result;
}

void RelayEventHandOver::Stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    handled_.notify_all();
}
