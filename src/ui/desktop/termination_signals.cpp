/*
 * Turns termination signals into a Qt signal: the handler writes the signal's number into a pipe,
 * and a notifier in the event loop reads it and emits TerminationRequested. The pipe and the
 * previous actions are globals because a signal handler receives no object.
 */
#include "ui/desktop/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int pipeFds[2] = {-1, -1};
struct sigaction previousActions[3];

void OnSignal(int signalNumber) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // write may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    if (pipeFds[1] >= 0) {
        // A full pipe already holds a pending request; losing this byte loses nothing.
        ssize_t ignored = write(pipeFds[1], &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

void ClosePipe() {
    for (int& fd : pipeFds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

}  // namespace

TerminationSignalWatcher::TerminationSignalWatcher(QObject* parent) : QObject(parent) {
    // Only one watcher is active at a time; another created meanwhile stays inactive, and its
    // destructor leaves the pipe and handlers alone.
    if (pipeFds[0] >= 0 || pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The pipe exists before the first handler is installed, so an early signal waits in it for
    // the notifier.
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], &action, &previousActions[i]);
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this,
            &TerminationSignalWatcher::OnReadable);
    active_ = true;
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
    if (!active_) {
        return;
    }
    // The old actions return first, so OnSignal is no longer installed when the pipe closes; the
    // notifier goes before its descriptor does.
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], &previousActions[i], nullptr);
    }
    notifier_.reset();
    ClosePipe();
    active_ = false;
}

void TerminationSignalWatcher::OnReadable() {
    unsigned char bytes[16];
    ssize_t count = read(pipeFds[0], bytes, sizeof(bytes));
    // A failed read gives -1 and emits nothing. Bytes beyond 16 stay in the pipe and wake the
    // notifier again.
    for (ssize_t i = 0; i < count; ++i) {
        emit TerminationRequested(bytes[i]);
    }
}
