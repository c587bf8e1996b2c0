// The UI thread's event loop, run from a test until a condition holds.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

// Handles events until done() holds (true) or timeoutMs have passed (false). Threads that post
// to the UI thread are served meanwhile; nothing here sleeps.
template <typename Done>
bool ProcessEventsUntil(Done done, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}
