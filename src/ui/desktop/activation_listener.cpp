#include "ui/desktop/activation_listener.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <cstring>

#include "platform/instance_lock.h"
#include "platform/log.h"

namespace {
// A request is one short line; whoever sends more is not a start of this program.
constexpr qint64 kMaxRequestBytes = 64;
}  // namespace

ActivationListener::ActivationListener(const QString& socketPath, std::function<void()> onRequest,
                                       QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)), onRequest_(std::move(onRequest)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Whoever made a socket left there has ended: this process holds the lock.
    QLocalServer::removeServer(socketPath);
    if (!server_->listen(socketPath)) {
        Log(LogLevel::Warning, "start",
            "cannot listen on %s: %s; a second start cannot reach this one",
            socketPath.toLocal8Bit().constData(), server_->errorString().toLocal8Bit().constData());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &ActivationListener::Accept);
}

ActivationListener::~ActivationListener() {
    if (server_->isListening()) {
        server_->close();  // removes the socket file
    }
}

bool ActivationListener::listening() const {
    return server_->isListening();
}

void ActivationListener::Accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray expected(kActivationRequest);
            if (socket->bytesAvailable() < expected.size()) {
                return;
            }
            const QByteArray request = socket->read(kMaxRequestBytes);
            if (request.startsWith(expected)) {
                onRequest_();
                socket->write(kActivationAnswer,
                              static_cast<qint64>(std::strlen(kActivationAnswer)));
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}
