#include "link/relay_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "platform/log.h"
#include "platform/read_file.h"
#include "protocol/alarm_upload_bytes.h"
#include "link/record_reader.h"
#include "link/socket_io.h"

namespace {

constexpr char kArea[] = "relay";

}  // namespace

RelaySession::RelaySession(std::string host, int port, RelayTimings timings,
                           VideoEncoderFactory encoderFactory, FrameSlot& slot)
    : host_(std::move(host)),
      port_(port),
      timings_(timings),
      encoderFactory_(std::move(encoderFactory)),
      slot_(slot),
      stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      copies_(kFrameBgrBytes + kMaxPictureBytes),
      chunkBuffer_(std::make_unique<uint8_t[]>(kRecordBytes + kMaxChunkBytes)) {
    if (copies_.Data() == nullptr) {
        throw std::bad_alloc();
    }
    frameCopy_ = copies_.Data();
    encodedCopy_ = copies_.Data() + kFrameBgrBytes;
}

RelaySession::~RelaySession() = default;

std::string RelaySession::CidText() const {
    std::lock_guard guard(sendLock_);
    return cidText_;
}

void RelaySession::Report(int code, int value) {
    RelayEventCallback callback = eventCallback_.load();
    if (callback != nullptr) {
        callback(code, value, eventContext_.load());
    }
}

bool RelaySession::Wait(int ms) {
    std::unique_lock guard(waitLock_);
    waitSignal_.wait_for(guard, std::chrono::milliseconds(std::max(ms, 0)),
                         [this] { return stopRequested_.load(); });
    return !stopRequested_.load();
}

bool RelaySession::Pause(RelayPause kind, int ms) {
    if (pauseHook_) {
        return pauseHook_(kind, ms) && !stopRequested_.load();
    }
    return Wait(ms);
}

void RelaySession::RequestStop() {
    {
        std::lock_guard guard(waitLock_);
        stopRequested_ = true;
    }
    waitSignal_.notify_all();
    if (stopEvent_.Valid()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(stopEvent_.Get(), &one, sizeof one);
    }
    std::lock_guard guard(socketLock_);
    if (relaySocket_.Valid()) {
        ::shutdown(relaySocket_.Get(), SHUT_RDWR);
    }
}

void RelaySession::CloseConnection() {
    std::lock_guard sendGuard(sendLock_);
    std::lock_guard socketGuard(socketLock_);
    relaySocket_.Reset();
    sendAllowed_ = false;
    ++connectionGeneration_;
}

void RelaySession::ReleaseEncoder() {
    std::lock_guard guard(encoderLock_);
    encoder_.reset();
}

bool RelaySession::SendLocked(const uint8_t* bytes, size_t length) {
    if (!relaySocket_.Valid()) {
        return false;
    }
    // The limit holds for the whole message, not each send() call.
    if (SendAll(relaySocket_.Get(), bytes, length, timings_.sendTimeoutMs)) {
        return true;
    }
    // A write that failed or ran out of time may have left part of a record behind: nothing
    // sound can follow on this connection. Shutting it down lets the receiver log in anew.
    ::shutdown(relaySocket_.Get(), SHUT_RDWR);
    sendAllowed_ = false;
    return false;
}

bool RelaySession::SendRecordLocked(const RelayMessage& message) {
    if (!sendAllowed_) {
        return false;
    }
    RecordBytes bytes = PackRelayMessage(message);
    return SendLocked(bytes.data(), bytes.size());
}

bool RelaySession::SendRecord(const RelayMessage& message) {
    std::lock_guard guard(sendLock_);
    return SendRecordLocked(message);
}

bool RelaySession::OpenConnection(std::string& why) {
    in_addr ip{};
    // A slow or unreachable name server must not hold a closing window.
    const LookupResult lookup = LookUpHost(hostResolver_, host_, stopEvent_.Get(), ip);
    if (lookup == LookupResult::Stopped) {
        return false;
    }
    if (lookup != LookupResult::Found) {
        std::fputs("不能得到IP\n", diagnosticErr_);
        std::fflush(diagnosticErr_);
        why = "the host name was not resolved";
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = ip;
    address.sin_port = htons(static_cast<uint16_t>(port_));

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    {
        std::lock_guard sendGuard(sendLock_);
        std::lock_guard socketGuard(socketLock_);
        relaySocket_.Reset(fd);
        sendAllowed_ = false;
        ++connectionGeneration_;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            why = std::strerror(errno);
            return false;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopEvent_.Get(), POLLIN, 0}};
        int ready;
        do {
            ready = ::poll(fds, 2, timings_.connectTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            why = "no connection within " + std::to_string(timings_.connectTimeoutMs) + " ms";
            return false;
        }
        if (ready < 0 || (fds[1].revents & POLLIN)) {
            why = ready < 0 ? std::strerror(errno) : "stopped";
            return false;
        }
        int error = 0;
        socklen_t errorLength = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0) {
            why = std::strerror(error != 0 ? error : errno);
            return false;
        }
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

namespace {

// Why a login reply did not come, for the log.
std::string ReplyFailure(ReadStatus status, int timeoutMs) {
    switch (status) {
        case ReadStatus::Closed:
            return "the relay closed the connection before it answered the login";
        case ReadStatus::TimedOut:
            return "no answer to the login within " + std::to_string(timeoutMs) + " ms";
        case ReadStatus::Failed:
            return std::string("the connection broke during the login: ") + std::strerror(errno);
        default:
            return "stopped";
    }
}

}  // namespace

RelaySession::LoginOutcome RelaySession::ConnectAndLogin(const std::string& loginCid,
                                                         const std::string& password, int32_t& cid,
                                                         std::string& why) {
    if (!OpenConnection(why)) {
        return LoginOutcome::Failed;
    }
    const int fd = relaySocket_.Get();  // changed only on this thread
    const RelayMessage login = MakeLoginMessage(loginCid, password);
    {
        std::lock_guard guard(sendLock_);
        RecordBytes bytes = PackRelayMessage(login);
        if (!SendLocked(bytes.data(), bytes.size())) {
            why = "the login could not be sent";
            return LoginOutcome::Failed;
        }
    }
    if (!Wait(timings_.loginWaitMs)) {
        return LoginOutcome::Failed;
    }
    int32_t relayVersion = 0;
    if (const ReadStatus status =
            ReadReplyWord(fd, relayVersion, timings_.loginReplyTimeoutMs, stopEvent_.Get());
        status != ReadStatus::Complete) {
        why = ReplyFailure(status, timings_.loginReplyTimeoutMs);
        return LoginOutcome::Failed;
    }
    if (login.CidEmpty()) {
        if (const ReadStatus status =
                ReadReplyWord(fd, cid, timings_.loginReplyTimeoutMs, stopEvent_.Get());
            status != ReadStatus::Complete) {
            why = ReplyFailure(status, timings_.loginReplyTimeoutMs);
            return LoginOutcome::Failed;
        }
    } else {
        // The relay server does not confirm a CID the camera brings along.
        cid = ParseCidText(login.Cid());
    }
    const int result = LoginResult(relayVersion, cid);
    std::lock_guard guard(sendLock_);
    cidText_ = std::to_string(cid);
    if (result == kLoginVersionRefused) {
        sendAllowed_ = true;
        return LoginOutcome::Refused;
    }
    if (result <= 0) {
        why = "the relay gave no valid camera number (" + std::to_string(cid) + ")";
        return LoginOutcome::Failed;
    }
    sendAllowed_ = !loggedOut_.load();
    return LoginOutcome::LoggedIn;
}

void RelaySession::RunRelayReceiver(const std::string& configuredCid, const std::string& password,
                                    RelayEventCallback callback, void* context) {
    eventContext_ = context;
    eventCallback_ = callback;
    idleTurns_ = 0;
    viewerSilence_ = 0;
    // After the first login the camera keeps the number it was given, so viewers can still
    // find it after a reconnect.
    std::string loginCid = configuredCid;
    int delayMs = timings_.reconnectFirstMs;
    while (!stopRequested_.load() && !loggedOut_.load()) {
        int32_t cid = 0;
        std::string why;
        LoginOutcome outcome = ConnectAndLogin(loginCid, password, cid, why);
        if (stopRequested_.load()) {
            break;
        }
        if (outcome == LoginOutcome::LoggedIn) {
            if (loggedOut_.load()) {
                break;
            }
            loginCid = CidText();
            loggedIn_ = true;
            LogLoggedIn(cid);
            Report(::LoggedIn, cid);
            delayMs = timings_.reconnectFirstMs;
            ReceiveRecords();
            if (stopRequested_.load() || loggedOut_.load()) {
                break;
            }
        } else if (outcome == LoginOutcome::Refused) {
            // Final: the connection stays as it is for the sender's keep-alives.
            Log(LogLevel::Warning, kArea, "%s:%d refuses this program's version", host_.c_str(),
                port_);
            Report(VersionRefused, 0);
            return;
        } else {
            CloseConnection();
            LogLoginFailure(why);
            Report(LoginFailed, 0);
        }
        Log(LogLevel::Debug, kArea, "next login to %s:%d in %d ms", host_.c_str(), port_, delayMs);
        if (!Wait(delayMs)) {
            break;
        }
        delayMs = std::min(timings_.reconnectMaxMs, std::max(delayMs, 1) * 2);
    }
    // After a logout this thread only waits for the owner's stop request.
    while (Wait(timings_.readRetryMs)) {
    }
    CloseConnection();
}

void RelaySession::ReceiveRecords() {
    RecordReader reader(relaySocket_.Get(), stopEvent_.Get());
    RecordBytes record;
    for (;;) {
        const ReadStatus status = reader.Next(record);
        switch (status) {
            case ReadStatus::Complete:
                HandleRecord(UnpackRelayMessage(record.data()));
                break;
            case ReadStatus::Woken:
                return;
            case ReadStatus::TimedOut:
                break;
            case ReadStatus::Closed:
            case ReadStatus::Failed: {
                const std::string why =
                    status == ReadStatus::Closed
                        ? std::string("the relay closed the connection")
                        : std::string("the connection broke: ") + std::strerror(errno);
                if (stopRequested_.load()) {
                    return;
                }
                if (loggedOut_.load()) {
                    CloseConnection();
                    return;
                }
                HandleDrop(why);
                return;
            }
        }
    }
}

void RelaySession::LogLoginFailure(const std::string& why) {
    if (failureLogged_ && why == loggedFailure_) {
        Log(LogLevel::Debug, kArea, "login to %s:%d failed again: %s", host_.c_str(), port_,
            why.c_str());
        return;
    }
    Log(LogLevel::Warning, kArea, "login to %s:%d failed: %s", host_.c_str(), port_, why.c_str());
    loggedFailure_ = why;
    failureLogged_ = true;
}

void RelaySession::LogLoggedIn(int32_t cid) {
    Log(LogLevel::Info, kArea, "logged in to %s:%d as CID %d", host_.c_str(), port_, cid);
    loggedFailure_.clear();
    failureLogged_ = false;
}

void RelaySession::HandleDrop(const std::string& why) {
    Log(LogLevel::Warning, kArea, "the link to %s:%d dropped: %s", host_.c_str(), port_,
        why.c_str());
    loggedIn_ = false;
    streaming_ = false;
    idleTurns_ = 0;
    viewerSilence_ = 0;
    ReleaseEncoder();
    CloseConnection();
    Report(LoginFailed, 0);
}

void RelaySession::HandleRecord(const RelayMessage& message) {
    if (message.Is(RelayMessageType::StartStream)) {
        std::string from = message.From();
        std::fprintf(diagnosticOut_, "recv StartStream req, from %.*s, his socketID:%d\n",
                     static_cast<int>(from.size()), from.data(), message.socketID);
        std::fflush(diagnosticOut_);
        viewerSocketID_ = message.socketID;
        streaming_ = true;
        Report(ViewerStarted, 0);
    } else if (message.Is(RelayMessageType::StopStream)) {
        std::string from = message.From();
        std::fprintf(diagnosticOut_, "recv StopStream req, from %.*s\n",
                     static_cast<int>(from.size()), from.data());
        std::fflush(diagnosticOut_);
        streaming_ = false;
        idleTurns_ = 0;
        viewerSilence_ = 0;
        ReleaseEncoder();
        Report(ViewerStopped, 0);
    } else if (message.Is(RelayMessageType::RemoteShutdown)) {
        Report(ShutdownOrdered, 0);
    } else if (message.Is(RelayMessageType::PlayerKeepAlive)) {
        std::fputs("recv PLAYERKEEPLIVE msg, reset counter\n", diagnosticOut_);
        std::fflush(diagnosticOut_);
        viewerSilence_ = 0;
    }
}

void RelaySession::SendPicture(int length) {
    uint64_t generation;
    {
        std::lock_guard guard(sendLock_);
        generation = connectionGeneration_;
    }
    const int32_t socketID = viewerSocketID_.load();
    bool aborted = false;
    ForEachVidPacketChunk(length, [&](int offset, int size, int lastPacket) {
        // The pause is taken outside the send lock, so an alarm upload or a keep-alive may go
        // out between two chunks.
        if (offset > 0 && !Pause(RelayPause::Chunk, timings_.chunkPauseMs)) {
            aborted = true;
            return false;
        }
        std::lock_guard guard(sendLock_);
        // Never the rest of a picture after a Logout or on a newer connection.
        if (!sendAllowed_ || generation != connectionGeneration_) {
            aborted = true;
            return false;
        }
        RelayMessage chunk = MakeMessage(RelayMessageType::VidPacket);
        chunk.value = size;
        chunk.socketID = socketID;
        chunk.lastPacket = lastPacket;
        PackRelayMessage(chunk, chunkBuffer_.get());
        std::memcpy(chunkBuffer_.get() + kRecordBytes, encodedCopy_ + offset, size);
        SendLocked(chunkBuffer_.get(), kRecordBytes + size);
        return true;
    });
    if (!aborted) {
        std::fprintf(diagnosticOut_, "send a VidPacket,size:%d, playHeartbeatWaitCouner:%d\n",
                     length, viewerSilence_.load());
        std::fflush(diagnosticOut_);
    }
}

void RelaySession::RunRelaySender() {
    while (!stopRequested_.load()) {
        std::fprintf(diagnosticOut_, "send thread: %d\n", static_cast<int>(streaming_.load()));
        std::fflush(diagnosticOut_);
        if (streaming_.load()) {
            if (viewerSilence_.load() >= timings_.viewerSilenceLimit) {
                streaming_ = false;
                idleTurns_ = 0;
                viewerSilence_ = 0;
                RelayMessage timeout = MakeMessage(RelayMessageType::PlayerTimeout);
                timeout.socketID = viewerSocketID_.load();
                SendRecord(timeout);
                std::fputs("PLAYERKEEPLIVE counter reach MAX, stop encodingSend\n", diagnosticOut_);
                std::fflush(diagnosticOut_);
                ReleaseEncoder();
                Report(ViewerStopped, 0);
                continue;
            }
            ++viewerSilence_;
            const size_t frameLength = slot_.Take(frameCopy_);
            if (frameTakenHook_) {
                frameTakenHook_();
            }
            int length = -1;
            {
                std::lock_guard guard(encoderLock_);
                // The viewer may have gone since the turn began and its encoder been released:
                // one made or used now would outlive it, and the next viewer's stream would
                // start without a fresh keyframe.
                if (!streaming_.load() || loggedOut_.load()) {
                    encoder_.reset();
                } else {
                    bool made = encoder_ != nullptr;
                    if (!made &&
                        (frameLength == kFrameBgrBytes || frameLength == kFrameYuy2Bytes)) {
                        encoder_ = encoderFactory_ ? encoderFactory_(frameLength == kFrameBgrBytes
                                                                         ? EncoderInput::Bgr24
                                                                         : EncoderInput::Yuy2)
                                                   : nullptr;
                        made = true;
                    }
                    if (encoder_) {
                        int encodedLength = 0;
                        const uint8_t* encoded = encoder_->Encode(frameCopy_, encodedLength);
                        // A picture in error, or one beyond the copy's room, is skipped.
                        if (encodedLength >= 0 && encodedLength <= kMaxPictureBytes &&
                            (encoded != nullptr || encodedLength == 0)) {
                            if (encodedLength > 0) {
                                std::memcpy(encodedCopy_, encoded, encodedLength);
                            }
                            length = encodedLength;
                        }
                    } else if (made) {
                        // No encoder could be made: the viewer gets empty pictures, as from
                        // an encoder whose preparation failed.
                        length = 0;
                    }
                }
            }
            if (length >= 0) {
                SendPicture(length);
            }
        } else {
            if (idleTurns_.load() >= timings_.keepAliveLimit) {
                std::lock_guard guard(sendLock_);
                RelayMessage keepAlive = MakeMessage(RelayMessageType::CameraKeepAlive);
                keepAlive.SetCid(cidText_);
                SendRecordLocked(keepAlive);
                idleTurns_ = 0;
            }
            ++idleTurns_;
        }
        if (!Pause(RelayPause::Turn, timings_.turnMs)) {
            break;
        }
    }
}

void RelaySession::RelayLogout() {
    {
        std::lock_guard guard(sendLock_);
        if (sendAllowed_) {
            RelayMessage logout = MakeMessage(RelayMessageType::Logout);
            logout.SetCid(cidText_);
            SendRecordLocked(logout);
        }
        // Nothing may follow a Logout on this connection.
        sendAllowed_ = false;
        loggedOut_ = true;
    }
    streaming_ = false;
    ReleaseEncoder();
    loggedIn_ = false;
}

bool RelaySession::SendAlarmUpload(const std::string& mailbox, const std::string* firstPicture,
                                   const std::string* secondPicture) {
    if (!loggedIn_.load()) {
        return false;
    }
    // Both files are read before anything is sent: the relay server expects either both
    // picture blocks or none.
    AlarmUpload upload;
    upload.mailbox = mailbox;
    upload.hasPictures =
        firstPicture != nullptr && secondPicture != nullptr &&
        ReadFileAtMost(*firstPicture, static_cast<size_t>(kMaxPictureBytes), upload.firstPicture) &&
        ReadFileAtMost(*secondPicture, static_cast<size_t>(kMaxPictureBytes), upload.secondPicture);
    const std::vector<uint8_t> bytes = PackAlarmUpload(upload);
    std::lock_guard guard(sendLock_);
    if (!sendAllowed_) {
        return false;
    }
    return SendLocked(bytes.data(), bytes.size());
}
