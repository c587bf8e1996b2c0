#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;

// The running program's side of the one-program-per-folder rule: listens on the local socket
// beside the lock (InstanceLock) and calls onRequest on the UI thread for every later start
// that asks for the window, answering it once handled. Only this user may connect.
class ActivationListener : public QObject {
    Q_OBJECT
  public:
    ActivationListener(const QString& socketPath, std::function<void()> onRequest,
                       QObject* parent = nullptr);
    ~ActivationListener() override;

    bool listening() const;

  private:
    void Accept();

    QLocalServer* server_;
    std::function<void()> onRequest_;
};
