/*
 * Plays a camera against a relay on the loopback interface, in plain TCP or, after StartTls,
 * inside TLS. SendSome and ReceiveSome choose between the two, and Send and ReadExactly repeat
 * them until a whole message has passed. A connection that failed or was closed is marked by fd_
 * being -1, and later calls then report failure through their results. StartTls has to come before
 * the first record that should be encrypted. HD offers met while reading records leave their
 * ticket in hdTicket_, where AwaitHdTicket collects it.
 */
#include "camera_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

// Throws nothing on failure: each failed step leaves fd_ at -1, so callers have to ask
// Connected().
CameraClient::CameraClient(int port, int receiveBufferBytes, const std::string& sourceAddress) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    if (!sourceAddress.empty()) {
        // The source port stays 0, so the system chooses it and only the address is fixed. This
        // must happen before connect, which would otherwise pick the source itself.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            Close();
            return;
        }
    }
    // Set before connect, because TCP settles its window scaling during the handshake. 0 keeps the
    // system's size.
    if (receiveBufferBytes > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close();
    }
}

CameraClient::~CameraClient() {
    Close();
}

bool CameraClient::StartTls(std::string* version) {
    // A second call is refused, as it would overwrite the TLS objects already in use.
    if (fd_ < 0 || tls_ != nullptr) {
        return false;
    }
    // OpenSSL writes with write(2): a relay that closed must be an error, not the end.
    (void)::signal(SIGPIPE, SIG_IGN);
    tlsContext_ = SSL_CTX_new(TLS_client_method());
    if (tlsContext_ == nullptr) {
        return false;
    }
    SSL_CTX_set_verify(tlsContext_, SSL_VERIFY_NONE, nullptr);
    tls_ = SSL_new(tlsContext_);
    // A relay that stops answering inside a record must not hang the test.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // After a failed handshake the TLS objects stay in place until Close frees them.
    if (tls_ == nullptr || SSL_set_fd(tls_, fd_) != 1 || SSL_connect(tls_) != 1) {
        return false;
    }
    if (version != nullptr) {
        *version = SSL_get_version(tls_);
    }
    return true;
}

long CameraClient::SendSome(const uint8_t* bytes, size_t length) {
    if (tls_ != nullptr) {
        const int sent = SSL_write(tls_, bytes, static_cast<int>(length));
        // Maps both 0 and negative results to -1, so Send sees one kind of failure.
        return sent > 0 ? sent : -1;
    }
    // Without MSG_NOSIGNAL, writing to a relay that has closed would raise SIGPIPE and by default
    // end the test process.
    return ::send(fd_, bytes, length, MSG_NOSIGNAL);
}

long CameraClient::ReceiveSome(uint8_t* out, size_t length) {
    if (tls_ != nullptr) {
        const int got = SSL_read(tls_, out, static_cast<int>(length));
        // A TLS close notice becomes 0, the answer recv gives at the end of a stream. Other
        // failures become -1.
        return got > 0 ? got : (SSL_get_error(tls_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    return ::recv(fd_, out, length, 0);
}

// Frees the TLS objects before closing the socket they use. Each field is reset, so the destructor
// may run after an explicit Close. SSL_free sends no close notice, so the relay sees just the TCP
// connection end.
void CameraClient::Close() {
    if (tls_ != nullptr) {
        SSL_free(tls_);
        tls_ = nullptr;
    }
    if (tlsContext_ != nullptr) {
        SSL_CTX_free(tlsContext_);
        tlsContext_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Has no time limit: it blocks for as long as the relay does not read. An empty vector succeeds if
// the connection is open.
bool CameraClient::Send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        const long sent = SendSome(bytes.data() + done, bytes.size() - done);
        // An interrupted call moved nothing, so the same remainder is tried again.
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return fd_ >= 0;
}

bool CameraClient::SendRecord(const RelayMessage& message) {
    const RecordBytes bytes = PackRelayMessage(message);
    return Send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool CameraClient::SendChunk(int32_t socketID, bool lastPacket,
                             const std::vector<uint8_t>& payload) {
    RelayMessage chunk = MakeMessage(RelayMessageType::VidPacket);
    // The announced size follows the payload and is not held to the chunk limit, so a test can
    // send a packet that is too large.
    chunk.value = static_cast<int32_t>(payload.size());
    chunk.socketID = socketID;
    chunk.lastPacket = lastPacket ? 1 : 0;
    const RecordBytes record = PackRelayMessage(chunk);
    std::vector<uint8_t> bytes(record.begin(), record.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return Send(bytes);
}

bool CameraClient::SendPicture(int32_t socketID, const std::vector<uint8_t>& picture) {
    bool sent = true;
    ForEachVidPacketChunk(static_cast<int>(picture.size()), [&](int offset, int size, int last) {
        // After the first failure the && skips further sends, so no later chunk follows a gap. For
        // 1025 bytes this sends 1024 with the last flag off, then 1 with it on.
        sent = sent && SendChunk(socketID, last == 1,
                                 std::vector<uint8_t>(picture.begin() + offset,
                                                      picture.begin() + offset + size));
        return sent;
    });
    return sent;
}

std::optional<int32_t> CameraClient::LogIn(const std::string& cid, const std::string& password,
                                           int32_t* relayVersion) {
    if (!SendRecord(MakeLoginMessage(cid, password))) {
        return std::nullopt;
    }
    const std::optional<int32_t> version = ReadWord();
    if (!version) {
        return std::nullopt;
    }
    if (relayVersion != nullptr) {
        *relayVersion = *version;
    }
    // The second word is awaited only when no CID was given, since it carries the assigned one.
    // With a CID the result is just the number parsed from the caller's own text, "4711" giving
    // 4711, and does not confirm that the relay accepted it.
    if (cid.empty()) {
        return ReadWord();
    }
    return ParseCidText(cid);
}

namespace {

// Waits until fd has something to read (or was closed); false when the time ran out first.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point end) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return false;
        }
        pollfd poller{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the time left is computed anew.
        if (::poll(&poller, 1, static_cast<int>(left)) > 0) {
            return true;
        }
    }
}

}  // namespace

bool CameraClient::ReadExactly(uint8_t* out, size_t length, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (fd_ >= 0 && done < length) {
        // Bytes that OpenSSL has already decrypted no longer show on the socket. Without this
        // check poll could wait until the deadline although data is at hand.
        const bool buffered = tls_ != nullptr && SSL_pending(tls_) > 0;
        if (!buffered && !WaitReadable(fd_, end)) {
            return false;
        }
        const long got = ReceiveSome(out + done, length - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    // False if the connection was not open. Bytes read before a timeout are not put back, so the
    // stream is no longer at a record boundary after a failure.
    return done == length;
}

std::optional<int32_t> CameraClient::ReadWord(int timeoutMs) {
    uint8_t bytes[kReplyWordBytes];
    if (!ReadExactly(bytes, sizeof bytes, timeoutMs)) {
        return std::nullopt;
    }
    return GetInt32(bytes);
}

std::optional<RelayMessage> CameraClient::ReadAnyRecord(int timeoutMs) {
    RecordBytes bytes{};
    if (!ReadExactly(bytes.data(), bytes.size(), timeoutMs)) {
        return std::nullopt;
    }
    return UnpackRelayMessage(bytes.data());
}

std::optional<RelayMessage> CameraClient::ReadRecord(int timeoutMs) {
    for (;;) {
        // Each pass starts with the full timeoutMs, so every offer skipped extends the total wait.
        std::optional<RelayMessage> record = ReadAnyRecord(timeoutMs);
        if (!record || !record->Is(RelayMessageType::HdOffer)) {
            return record;
        }
        // UnpackHdOffer works on raw bytes, so the record is packed again first. A newer offer
        // replaces the stored ticket.
        RecordBytes bytes = PackRelayMessage(*record);
        hdTicket_ = UnpackHdOffer(bytes.data()).ticket;
    }
}

std::string CameraClient::AwaitHdTicket(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A ticket stored earlier by ReadRecord ends this at once, without touching the socket.
    // Otherwise all records read here share one deadline.
    while (hdTicket_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            break;
        }
        std::optional<RelayMessage> record = ReadAnyRecord(static_cast<int>(left));
        if (!record) {
            break;
        }
        if (record->Is(RelayMessageType::HdOffer)) {
            RecordBytes bytes = PackRelayMessage(*record);
            hdTicket_ = UnpackHdOffer(bytes.data()).ticket;
        }
    }
    // Hands the ticket out once: the field is emptied, so the next call waits for a new offer.
    return std::exchange(hdTicket_, std::string());
}

bool CameraClient::WaitClosed(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t sink[4096];
    while (fd_ >= 0) {
        const bool buffered = tls_ != nullptr && SSL_pending(tls_) > 0;
        if (!buffered && !WaitReadable(fd_, end)) {
            return false;
        }
        const long got = ReceiveSome(sink, sizeof sink);
        // An error such as a reset counts as closed too. EAGAIN does not: it comes from the
        // receive limit set in StartTls and only means that nothing arrived.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
    // Reached when this side had already closed, which counts as ended.
    return true;
}
