#include "ui/desktop/activation_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

#include "platform/errno_text.h"
#include "platform/instance_lock.h"
#include "platform/log.h"

namespace {
// A request is one short line; whoever sends more is not a start of this program.
constexpr size_t kMaxRequestBytes = 64;
// Later starts come one at a time; more at once are not waited for.
constexpr size_t kMostConnections = 8;
}  // namespace

ActivationListener::ActivationListener(const QString& socketPath, std::function<void()> onRequest,
                                       QObject* parent)
    : QObject(parent), socketPath_(socketPath.toStdString()), onRequest_(std::move(onRequest)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto refuse = [this](const std::string& why) {
        Log(LogLevel::Warning, "start",
            "cannot listen on %s: %s; a second start cannot reach this one", socketPath_.c_str(),
            why.c_str());
        listener_.Reset();
    };
    if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) {
        refuse("the path is too long for a socket");
        return;
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener_.Valid()) {
        refuse(ErrnoText(errno));
        return;
    }
    // Whoever made a socket left there has ended: this process holds the lock.
    ::unlink(socketPath_.c_str());
    if (::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(listener_.Get(), 4) != 0) {
        refuse(ErrnoText(errno));
        return;
    }
    acceptNotifier_ = std::make_unique<QSocketNotifier>(listener_.Get(), QSocketNotifier::Read);
    connect(acceptNotifier_.get(), &QSocketNotifier::activated, this, &ActivationListener::Accept);
}

ActivationListener::~ActivationListener() {
    while (!connections_.empty()) {
        Close(connections_.begin()->first);
    }
    acceptNotifier_.reset();
    if (listener_.Valid()) {
        listener_.Reset();
        ::unlink(socketPath_.c_str());
    }
}

bool ActivationListener::Listening() const {
    return listener_.Valid();
}

void ActivationListener::Accept() {
    for (;;) {
        UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            return;  // nothing more waiting (or an error of that one caller)
        }
        // The socket file is for this user only; the peer's own credentials say so too.
        ucred peer{};
        socklen_t peerLength = sizeof peer;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
            peer.uid != ::getuid() || connections_.size() >= kMostConnections) {
            continue;
        }
        const int key = fd.Get();
        Connection& connection = connections_[key];
        connection.fd = std::move(fd);
        connection.notifier = new QSocketNotifier(key, QSocketNotifier::Read, this);
        connect(connection.notifier, &QSocketNotifier::activated, this, [this, key] { Read(key); });
    }
}

void ActivationListener::Read(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) {
        return;
    }
    Connection& connection = found->second;
    char buffer[kMaxRequestBytes];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got > 0) {
        connection.received.append(buffer, static_cast<size_t>(got));
    }
    const std::string expected(kActivationRequest);
    if (got > 0 && connection.received.size() < expected.size() &&
        expected.compare(0, connection.received.size(), connection.received) == 0) {
        return;  // the rest of the line is still on its way
    }
    if (connection.received.compare(0, expected.size(), expected) == 0) {
        onRequest_();
        const size_t answerLength = std::strlen(kActivationAnswer);
        // A few bytes into an empty socket buffer: sent at once or not at all.
        (void)::send(fd, kActivationAnswer, answerLength, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Answered, closed by the caller, or not a request of this program.
    Close(fd);
}

void ActivationListener::Close(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) {
        return;
    }
    // Possibly inside the notifier's own signal: it goes once that has returned.
    found->second.notifier->setEnabled(false);
    found->second.notifier->deleteLater();
    connections_.erase(found);
}
