#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/file_handle.h"

class QSocketNotifier;

// The running program's side of the one-program-per-folder rule: listens on the local socket
// beside the lock (InstanceLock) and calls onRequest on the UI thread for every later start
// that asks for the window, answering it once handled. Only this user may connect. A plain
// Unix socket watched by the event loop: the few bytes of a request need no network library.
class ActivationListener : public QObject {
    Q_OBJECT
  public:
    ActivationListener(const QString& socketPath, std::function<void()> onRequest,
                       QObject* parent = nullptr);
    ~ActivationListener() override;

    bool Listening() const;

  private:
    struct Connection {
        UniqueFd fd;
        QSocketNotifier* notifier = nullptr;  // a child of the listener
        std::string received;
    };

    void Accept();
    void Read(int fd);
    void Close(int fd);

    std::string socketPath_;
    UniqueFd listener_;
    std::unique_ptr<QSocketNotifier> acceptNotifier_;
    std::map<int, Connection> connections_;
    std::function<void()> onRequest_;
};
