/*
 * Plays the relay's side of the camera link from one server thread, which polls, accepts, reads
 * and answers logins. Test calls that read or change the connections or the login script take
 * lock_, and the waiting ones sleep on changed_, which the thread notifies after it accepts,
 * receives or closes. Calls that alter what the thread should poll also write to wakeEvent_, so
 * that it builds its poll set again. A closed connection loses its descriptor but stays in the
 * list, so its index, bytes and records remain available.
 */
#include "support/fake_relay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "link/socket_io.h"

FakeRelayServer::FakeRelayServer(bool listen, const char* loopbackAddress, int port)
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      wakeEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Lets a fixed port be bound again while connections of an earlier server are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, loopbackAddress, &address.sin_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // With port 0 the system picks the number during bind, so it has to be read back. port_ is
        // written only here, before the server thread starts, which is why Port() needs no lock;
        // it stays 0 when bind fails.
        socklen_t length = sizeof address;
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    if (listen) {
        ::listen(listener_.Get(), 16);
        listening_ = true;
    }
    // Started last, when the descriptors, the port and the listening flag that Serve reads are in
    // place.
    serverThread_ = std::thread([this] { Serve(); });
}

FakeRelayServer::~FakeRelayServer() {
    {
        std::lock_guard guard(lock_);
        // Set before the wake: otherwise the thread could consume the event, find the flag still
        // false and go back to an endless poll. The join must finish before the members that Serve
        // uses are destroyed.
        stopping_ = true;
    }
    Wake();
    serverThread_.join();
}

void FakeRelayServer::Wake() {
    // The eventfd adds this to a counter that stays readable until it is read. A wake sent before
    // the thread reaches poll is therefore not lost, and several wakes merge into one.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeEvent_.Get(), &one, sizeof one);
}

void FakeRelayServer::Listen() {
    {
        std::lock_guard guard(lock_);
        // A second call leaves the socket alone. The wake below is needed because the current poll
        // set may lack the listener.
        if (!listening_) {
            ::listen(listener_.Get(), 16);
            listening_ = true;
        }
    }
    Wake();
}

void FakeRelayServer::SetReceiveBuffer(int bytes) {
    // Accepted connections inherit it, and the window they offer is sized from it at once.
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void FakeRelayServer::TrickleNewest(size_t bytes, int everyMs) {
    {
        std::lock_guard guard(lock_);
        if (connections_.empty()) {
            return;
        }
        Connection& newest = *connections_.back();
        newest.trickleBytes = bytes;
        newest.trickleMs = everyMs;
        // Makes the first small read due at once; the later ones follow at the given interval.
        // Zero bytes returns the connection to ordinary reading.
        newest.nextRead = std::chrono::steady_clock::now();
    }
    Wake();
}

void FakeRelayServer::SetLoginReply(int32_t version, int32_t cid) {
    std::lock_guard guard(lock_);
    // The later of SetLoginReply and SetLoginWords decides how the next login is answered.
    scripted_ = false;
    relayVersion_ = version;
    assignedCid_ = cid;
}

void FakeRelayServer::SetLoginWords(std::vector<int32_t> words) {
    std::lock_guard guard(lock_);
    scripted_ = true;
    scriptWords_ = std::move(words);
}

void FakeRelayServer::AnswerLogin(Connection& connection) {
    // Serve calls this with lock_ held once the connection has its first record. Setting the flag
    // here limits each connection to one answer, whatever records follow.
    connection.loginAnswered = true;
    std::vector<int32_t> words = scriptWords_;
    if (!scripted_) {
        words = {relayVersion_};
        // A first record without a CID gets two words, 8 bytes in all; one that brings its own CID
        // gets only the version, 4 bytes.
        if (connection.parser.Records().front().message.CidEmpty()) {
            words.push_back(assignedCid_);
        }
    }
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) {
        PutInt32(bytes.data() + 4 * i, words[i]);
    }
    SendAll(connection.fd.Get(), bytes.data(), bytes.size());
}

void FakeRelayServer::Serve() {
    using Clock = std::chrono::steady_clock;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        std::vector<pollfd> fds;
        // Holds the connections in the order of their poll entries. The pointers stay good after
        // the lock is released, because each Connection has its own allocation and none is erased,
        // even when connections_ grows.
        std::vector<Connection*> polled;
        // Minus one lets poll sleep without a limit; trickled connections shorten it to the
        // earliest read that is due.
        int waitMs = -1;
        {
            std::lock_guard guard(lock_);
            if (stopping_) {
                return;
            }
            fds.push_back({wakeEvent_.Get(), POLLIN, 0});
            if (listening_) {
                fds.push_back({listener_.Get(), POLLIN, 0});
            }
            for (auto& connection : connections_) {
                if (!connection->fd.Valid()) {
                    continue;
                }
                polled.push_back(connection.get());
                if (connection->trickleBytes == 0) {
                    fds.push_back({connection->fd.Get(), POLLIN, 0});
                    continue;
                }
                // Read only when its time has come.
                fds.push_back({connection->fd.Get(), 0, 0});
                // Rounded up so that 0.4 ms left becomes a 1 ms wait; rounding down to 0 would
                // spin until the time came. A time already past is clamped to 0.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(connection->nextRead -
                                                                         Clock::now());
                int ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
                waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
            }
        }
        if (::poll(fds.data(), fds.size(), waitMs) < 0) {
            continue;
        }
        // Reading resets the counter; left unread, it would make every following poll return at
        // once.
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t got = ::read(wakeEvent_.Get(), &count, sizeof count);
        }
        size_t first = 1;
        // The set's size tells whether the listener was included, since listening_ may have
        // changed after the lock was released. With one connection, 3 entries mean the listener is
        // at index 1 and the connection at 2.
        if (fds.size() > polled.size() + 1) {
            first = 2;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    auto connection = std::make_unique<Connection>();
                    connection->fd.Reset(fd);
                    std::lock_guard guard(lock_);
                    connections_.push_back(std::move(connection));
                    changed_.notify_all();
                }
            }
        }
        for (size_t i = 0; i < polled.size(); ++i) {
            Connection& connection = *polled[i];
            size_t room = buffer.size();
            if (connection.trickleBytes > 0) {
                // The clock alone decides here, because this entry asked poll for no read events.
                // If nothing has arrived, the non-blocking recv below reports EAGAIN and the next
                // attempt waits a full interval.
                if (Clock::now() < connection.nextRead) {
                    continue;
                }
                connection.nextRead =
                    Clock::now() + std::chrono::milliseconds(connection.trickleMs);
                room = std::min(room, connection.trickleBytes);
            } else if ((fds[first + i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ssize_t got = ::recv(connection.fd.Get(), buffer.data(), room, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            std::lock_guard guard(lock_);
            if (got <= 0) {
                // Only this thread closes connections, so a number never changes meaning
                // under a running poll.
                connection.peerClosed = true;
                connection.fd.Reset();
            } else {
                connection.bytes.insert(connection.bytes.end(), buffer.data(), buffer.data() + got);
                connection.parser.Feed(buffer.data(), static_cast<size_t>(got));
                if (!connection.loginAnswered && !connection.parser.Records().empty()) {
                    AnswerLogin(connection);
                }
                if (closeOnLogout_ && !connection.parser.Records().empty() &&
                    connection.parser.Records().back().message.Is(RelayMessageType::Logout)) {
                    connection.peerClosed = true;
                    connection.fd.Reset();
                }
            }
            // Sent for new bytes and for a close alike, so waits on records and on the
            // connection's end both test their condition again.
            changed_.notify_all();
        }
    }
}

const FakeRelayServer::Connection* FakeRelayServer::Find(int connection) const {
    // The caller must hold lock_. With two connections, -1 and 1 both give the second, and 2 gives
    // null.
    if (connections_.empty()) {
        return nullptr;
    }
    if (connection < 0) {
        return connections_.back().get();
    }
    if (static_cast<size_t>(connection) >= connections_.size()) {
        return nullptr;
    }
    return connections_[connection].get();
}

int FakeRelayServer::ConnectionCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(connections_.size());
}

bool FakeRelayServer::WaitForConnections(int count, int timeoutMs) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return static_cast<int>(connections_.size()) >= count; });
}

std::vector<CameraRecord> FakeRelayServer::Records(int connection) const {
    std::lock_guard guard(lock_);
    const Connection* found = Find(connection);
    // Returns a copy, so the test can examine it while the server thread goes on receiving.
    return found ? found->parser.Records() : std::vector<CameraRecord>{};
}

std::vector<uint8_t> FakeRelayServer::Bytes(int connection) const {
    std::lock_guard guard(lock_);
    const Connection* found = Find(connection);
    return found ? found->bytes : std::vector<uint8_t>{};
}

bool FakeRelayServer::StreamBroken(int connection) const {
    std::lock_guard guard(lock_);
    const Connection* found = Find(connection);
    return found != nullptr && found->parser.Broken();
}

bool FakeRelayServer::WaitUntil(
    const std::function<bool(const std::vector<CameraRecord>&)>& predicate, int timeoutMs,
    int connection) {
    std::unique_lock guard(lock_);
    // The predicate runs with lock_ held, so it must not call this server's locking methods. The
    // connection is looked up at each test, so -1 moves on to a newer connection accepted during
    // the wait.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        const Connection* found = Find(connection);
        return found != nullptr && predicate(found->parser.Records());
    });
}

bool FakeRelayServer::WaitForRecords(size_t count, int timeoutMs, int connection) {
    return WaitUntil(
        [count](const std::vector<CameraRecord>& records) { return records.size() >= count; },
        timeoutMs, connection);
}

bool FakeRelayServer::WaitForPeerClosed(int timeoutMs, int connection) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        const Connection* found = Find(connection);
        return found != nullptr && found->peerClosed;
    });
}

bool FakeRelayServer::Send(const std::vector<uint8_t>& bytes) {
    std::lock_guard guard(lock_);
    const Connection* found = Find(-1);
    if (found == nullptr || !found->fd.Valid()) {
        return false;
    }
    // Sent under lock_, which the server thread also needs to close the descriptor, so it cannot
    // be closed halfway through.
    return SendAll(found->fd.Get(), bytes.data(), bytes.size());
}

bool FakeRelayServer::SendRecord(const RelayMessage& message) {
    RecordBytes bytes = PackRelayMessage(message);
    return Send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void FakeRelayServer::CloseOnLogout() {
    std::lock_guard guard(lock_);
    closeOnLogout_ = true;
}

void FakeRelayServer::Drop() {
    {
        // Only starts the end: peerClosed is set later, when the server thread's recv returns, so
        // a test that depends on it uses WaitForPeerClosed.
        std::lock_guard guard(lock_);
        const Connection* found = Find(-1);
        if (found != nullptr && found->fd.Valid()) {
            // The server thread sees the end and closes the descriptor itself.
            ::shutdown(found->fd.Get(), SHUT_RDWR);
        }
    }
    Wake();
}
