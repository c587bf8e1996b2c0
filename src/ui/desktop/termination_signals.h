#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (log-off, shutdown, Ctrl+C) as a Qt signal on the UI thread.
// The handler only writes one byte into a pipe; everything else happens in the event loop.
// One watcher at a time; the destructor restores the previous handlers.
class TerminationSignalWatcher : public QObject {
    Q_OBJECT

  public:
    explicit TerminationSignalWatcher(QObject* parent = nullptr);
    ~TerminationSignalWatcher() override;
    bool IsActive() const { return active_; }

  signals:
    void TerminationRequested(int signalNumber);

  private:
    void OnReadable();

    bool active_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
};
