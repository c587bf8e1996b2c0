/*
 * Runs a relay for many cameras on one thread around poll. Listen has to succeed before Serve,
 * whose loop reads from each ready camera, passes the bytes through that camera's parser and hands
 * the finished records to Show, which answers a login, prints the record or saves its contents.
 * Closing is done in two steps: Close marks a camera, and Serve removes the marked ones once no
 * loop is walking the list. The wait in poll is cut to the next keep-alive that is due, so no
 * timer or second thread is needed.
 */
#include "local_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/relay_records.h"
#include "relay/socket_io.h"

namespace {

// The mode decides what happens to an existing file: "wb" replaces it, for pictures, and "ab" adds
// to its end, for video that arrives in pieces. When the file cannot be opened the pointer is
// null, nothing is written and the result is false.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, const char* mode) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), mode), &std::fclose);
    return file && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
}

RecordBytes ServerRecord(RelayMessageType type) {
    RelayMessage message = MakeMessage(type);
    if (type == RelayMessageType::StartStream) {
        message.socketID = 1;
        // 13 is the length of the text without its closing zero.
        std::memcpy(message.text.data(), "ostavel-relay", 13);
    }
    return PackRelayMessage(message);
}

}  // namespace

LocalRelay::LocalRelay(LocalRelayOptions options, FILE* out)
    : options(std::move(options)), out(out) {}

bool LocalRelay::Listen() {
    listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int yes = 1;
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(options.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    socklen_t length = sizeof address;
    // The chain stops at the first call that fails. getsockname writes the bound address back into
    // address, which is how a requested port 0 becomes the real port stored below.
    if (!listener.Valid() ||
        ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 16) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // perror reads errno, so it comes before Reset, which may change it.
        std::perror("ostavel-relay: cannot listen");
        listener.Reset();
        return false;
    }
    port = ntohs(address.sin_port);
    std::fprintf(out, "listening on port %d\n", port);
    // Flushed at once, so that a reader of a fully buffered out learns the port before Serve
    // begins.
    std::fflush(out);
    return true;
}

// False means the camera is closed, now or already before, and the caller should send it nothing
// more. A slow camera can hold the shared thread for sendTimeoutMs here, but not without end.
bool LocalRelay::Send(Camera& camera, const uint8_t* bytes, size_t length) {
    if (camera.closed) {
        return false;
    }
    if (!SendAll(camera.fd.Get(), bytes, length, options.sendTimeoutMs)) {
        Close(camera, "did not take what was sent, closed");
        return false;
    }
    return true;
}

// Marks and reports, but leaves the Camera in the list, because callers up the stack still hold
// references to it. A second call does nothing, so the first reason is the one printed.
void LocalRelay::Close(Camera& camera, const char* why) {
    if (!camera.closed) {
        camera.closed = true;
        std::fprintf(out, "camera %s: connection %s\n", camera.cid.c_str(), why);
    }
}

// The reply is 4 bytes with the protocol version; a camera that logs in without a cid gets 4 more
// with a new one, starting at 1000. StartStream may follow only after this reply.
void LocalRelay::AnswerLogin(Camera& camera, const RelayMessage& login) {
    std::vector<uint8_t> reply(4);
    PutInt32(reply.data(), kProtocolVersion);
    if (login.CidEmpty()) {
        camera.cid = std::to_string(nextCid++);
        reply.resize(8);
        PutInt32(reply.data() + 4, ParseCidText(camera.cid));
    } else {
        camera.cid = login.Cid();
    }
    camera.loggedIn = true;
    std::fprintf(out, "login: version %d, cid \"%s\", password \"%s\" -> cid %s\n", login.value,
                 login.Cid().c_str(), login.Password().c_str(), camera.cid.c_str());
    if (!Send(camera, reply.data(), reply.size()) || !options.startStream) {
        return;
    }
    RecordBytes start = ServerRecord(RelayMessageType::StartStream);
    if (Send(camera, start.data(), start.size())) {
        camera.streaming = true;
        // The first keep-alive is due one full interval after the stream was asked for.
        camera.nextKeepAlive = Clock::now() + std::chrono::milliseconds(options.playerKeepAliveMs);
    }
}

void LocalRelay::Show(Camera& camera, const CameraRecord& record) {
    const RelayMessage& message = record.message;
    if (!camera.loggedIn) {
        // Until the login, any other record ends the connection, so the branches below can rely on
        // camera.cid being set.
        if (record.isAlarmAddress || !message.Is(RelayMessageType::Login)) {
            std::fprintf(out, "first record of type %d is no Login\n", message.type);
            Close(camera, "closed");
            return;
        }
        AnswerLogin(camera, message);
    } else if (record.isAlarmAddress) {
        std::fprintf(out, "alarm upload for \"%s\", %s\n", record.address.Mailbox().c_str(),
                     record.address.hasPictures == 1 ? "with pictures" : "test, no pictures");
        if (record.pictures.size() == 2) {
            // Counted over all cameras, so uploads within one run do not overwrite each other. The
            // first one gives alarm1_101.jpg and alarm1_102.jpg; a test upload without pictures
            // uses up no number.
            ++uploadNumber;
            for (int i = 0; i < 2; ++i) {
                std::string path = options.saveDir + "/alarm" + std::to_string(uploadNumber) + "_" +
                                   (i == 0 ? "101" : "102") + ".jpg";
                bool saved = WriteFile(path, record.pictures[i], "wb");
                std::fprintf(out, "  picture %zu bytes %s %s\n", record.pictures[i].size(),
                             saved ? "saved as" : "could not be saved as", path.c_str());
            }
        }
    } else if (message.Is(RelayMessageType::VidPacket)) {
        std::fprintf(out, "VidPacket: %d bytes, socketID %d, last %d\n", message.value,
                     message.socketID, message.lastPacket);
        if (options.startStream) {
            // Named by the cid as a number, so a camera that logs in again with the same cid
            // continues the same file.
            WriteFile(
                options.saveDir + "/stream_" + std::to_string(ParseCidText(camera.cid)) + ".h264",
                record.payload, "ab");
        }
    } else if (message.Is(RelayMessageType::CameraKeepAlive) ||
               message.Is(RelayMessageType::Logout)) {
        std::fprintf(out, "%s: cid \"%s\"\n",
                     message.Is(RelayMessageType::Logout) ? "Logout" : "CameraKeepAlive",
                     message.Cid().c_str());
    } else if (message.Is(RelayMessageType::PlayerTimeout)) {
        // The camera has ended the stream; keep-alives would not bring it back.
        camera.streaming = false;
        std::fprintf(out, "PlayerTimeout: socketID %d\n", message.socketID);
    } else if (!message.Is(RelayMessageType::AlarmUpload)) {
        // An AlarmUpload is passed over in silence, since the upload is printed when its address
        // record arrives.
        std::fprintf(out, "record of type %d\n", message.type);
    }
}

// Reads at most one buffer per round, so a busy camera cannot keep the others waiting; poll
// reports what is left over in the next round.
void LocalRelay::Receive(Camera& camera, std::vector<uint8_t>& buffer) {
    ssize_t got = ::recv(camera.fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Nothing to read after all, which is no reason to close.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    // Zero is the end of the connection and a negative value an error; neither reaches the parser,
    // and both are reported as "ended" below.
    bool ok = got > 0 && camera.parser.Feed(buffer.data(), static_cast<size_t>(got));
    // Records completed before a framing error or the end are still shown. Show itself may close
    // the camera, and then the rest is dropped.
    for (const CameraRecord& record : camera.parser.TakeNew()) {
        if (camera.closed) {
            break;
        }
        Show(camera, record);
    }
    if (!ok) {
        Close(camera, got > 0 ? "broke the record framing, closed" : "ended");
    }
}

void LocalRelay::SendKeepAlives() {
    const auto now = Clock::now();
    const RecordBytes keepAlive = ServerRecord(RelayMessageType::PLAYERKEEPLIVE);
    for (auto& camera : cameras) {
        if (camera->streaming && !camera->closed && now >= camera->nextKeepAlive) {
            // Counted from now and not from the missed time, so a delayed round sends one
            // keep-alive, not a burst to catch up.
            camera->nextKeepAlive = now + std::chrono::milliseconds(options.playerKeepAliveMs);
            Send(*camera, keepAlive.data(), keepAlive.size());
        }
    }
}

// Gives poll its timeout: -1, wait without limit, when no camera is streaming, otherwise the time
// to the earliest keep-alive, or 0 if one is overdue.
int LocalRelay::NextWaitMs() const {
    int waitMs = -1;
    const auto now = Clock::now();
    for (const auto& camera : cameras) {
        if (camera->streaming) {
            // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would return again
            // and again before the keep-alive is due.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(camera->nextKeepAlive - now);
            int ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
            waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
        }
    }
    return waitMs;
}

void LocalRelay::Serve(int stopFd) {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        // Rebuilt each round: entry 0 is the listener, 1 is stopFd and i + 2 is cameras[i]. poll
        // skips a negative descriptor, so a stopFd of -1 needs no special case.
        std::vector<pollfd> fds{{listener.Get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (auto& camera : cameras) {
            fds.push_back({camera->fd.Get(), POLLIN, 0});
        }
        // After an interrupting signal the revents are still 0, so the round goes on to the
        // keep-alives and then polls again.
        if (::poll(fds.data(), fds.size(), NextWaitMs()) < 0 && errno != EINTR) {
            return;
        }
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) {
            return;
        }
        // cameras must keep its order and size from the poll up to the end of this loop, or i + 2
        // would point at another camera's entry. Removing and accepting therefore come later.
        for (size_t i = 0; i < cameras.size(); ++i) {
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
                Receive(*cameras[i], buffer);
            }
        }
        SendKeepAlives();
        std::erase_if(cameras,
                      [](const std::unique_ptr<Camera>& camera) { return camera->closed; });
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                auto camera = std::make_unique<Camera>();
                camera->fd.Reset(fd);
                cameras.push_back(std::move(camera));
                std::fprintf(out, "camera connected\n");
            }
        }
        std::fflush(out);
    }
}
