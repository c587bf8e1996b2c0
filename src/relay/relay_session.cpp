/*
 * Keeps a camera logged in at a relay server and sends its pictures to a viewer through it.
 * RunRelayReceiver owns the connection: it connects, logs in, and turns incoming records into
 * shared state such as streaming and viewerSocketID. RunRelaySender looks at that state once a
 * turn and sends either a picture or, now and then, a keep-alive. Writes from different threads
 * take turns under sendLock, and sendAllowed tells whether ordinary messages may go out at all.
 * RelayLogout has to come before RequestStop, which shuts the socket down and would leave the
 * Logout unsent.
 */
#include "relay/relay_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/read_file.h"
#include "protocol/alarm_upload_bytes.h"
#include "relay/socket_io.h"

RelaySession::RelaySession(std::string host, int port, RelayTimings timings,
                           VideoEncoderFactory encoderFactory, FrameSlot& frameSlot)
    : host(std::move(host)),
      port(port),
      timings(timings),
      encoderFactory(std::move(encoderFactory)),
      slot(frameSlot),
      stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      frameCopy(std::make_unique<uint8_t[]>(kFrameBgrBytes)),
      encodedCopy(std::make_unique<uint8_t[]>(kMaxPictureBytes)),
      chunkBuffer(std::make_unique<uint8_t[]>(kRecordBytes + kMaxChunkBytes)) {}

RelaySession::~RelaySession() = default;

std::string RelaySession::CidText() const {
    std::lock_guard guard(sendLock);
    return cidText;
}

void RelaySession::Report(int code, int value) {
    RelayEventCallback callback = eventCallback.load();
    if (callback != nullptr) {
        callback(code, value, eventContext.load());
    }
}

// Returns true when the time has passed without a stop request, and false as soon as one is there.
// A negative time counts as zero.
bool RelaySession::Wait(int ms) {
    std::unique_lock guard(waitLock);
    waitSignal.wait_for(guard, std::chrono::milliseconds(std::max(ms, 0)),
                        [this] { return stopRequested.load(); });
    return !stopRequested.load();
}

// A hook takes the place of the real wait, but a stop request still makes the result false.
bool RelaySession::Pause(RelayPause kind, int ms) {
    if (pauseHook) {
        return pauseHook(kind, ms) && !stopRequested.load();
    }
    return Wait(ms);
}

// Three kinds of waiting have to end here: Wait() through the signal, poll() through stopEvent,
// and socket traffic through the shutdown. The event is not read back in this class, so it stays
// readable and later polls return at once too.
void RelaySession::RequestStop() {
    {
        // Setting the flag under waitLock closes the gap in which Wait() has tested it but does
        // not sleep yet; the notification would be lost there.
        std::lock_guard guard(waitLock);
        stopRequested = true;
    }
    waitSignal.notify_all();
    if (stopEvent.Valid()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(stopEvent.Get(), &one, sizeof one);
    }
    // Only socketLock is taken. A sender may hold sendLock while it waits for room in the socket,
    // and this shutdown is what ends that wait.
    std::lock_guard guard(socketLock);
    if (relaySocket.Valid()) {
        ::shutdown(relaySocket.Get(), SHUT_RDWR);
    }
}

// Where both locks are needed, sendLock comes first and socketLock second, as in OpenConnection;
// the reverse order could deadlock. The new generation number makes SendPicture drop the rest of a
// picture begun on the old connection.
void RelaySession::CloseConnection() {
    std::lock_guard sendGuard(sendLock);
    std::lock_guard socketGuard(socketLock);
    relaySocket.Reset();
    sendAllowed = false;
    ++connectionGeneration;
}

// Waits for an Encode() call in progress, because the sender holds encoderLock during it.
void RelaySession::ReleaseEncoder() {
    std::lock_guard guard(encoderLock);
    encoder.reset();
}

// The caller holds sendLock. sendAllowed is not tested here, which is how the login record can go
// out while ordinary messages are still held back.
bool RelaySession::SendLocked(const uint8_t* bytes, size_t length) {
    if (!relaySocket.Valid()) {
        return false;
    }
    // The limit holds for the whole message, not each send() call.
    if (SendAll(relaySocket.Get(), bytes, length, timings.sendTimeoutMs)) {
        return true;
    }
    // A write that failed or ran out of time may have left part of a record behind: nothing
    // sound can follow on this connection. Shutting it down lets the receiver log in anew.
    ::shutdown(relaySocket.Get(), SHUT_RDWR);
    sendAllowed = false;
    return false;
}

bool RelaySession::SendRecordLocked(const RelayMessage& message) {
    if (!sendAllowed) {
        return false;
    }
    RecordBytes bytes = PackRelayMessage(message);
    return SendLocked(bytes.data(), bytes.size());
}

bool RelaySession::SendRecord(const RelayMessage& message) {
    std::lock_guard guard(sendLock);
    return SendRecordLocked(message);
}

// On failure the new socket may stay in relaySocket; RunRelayReceiver closes it afterwards. The
// socket is non-blocking during the connect, so that poll() can watch the time limit and stopEvent
// together.
bool RelaySession::OpenConnection() {
    in_addr ip{};
    // A slow or unreachable name server must not hold a closing window.
    const LookupResult lookup = LookUpHost(hostResolver, host, stopEvent.Get(), ip);
    if (lookup == LookupResult::Stopped) {
        return false;
    }
    if (lookup != LookupResult::Found) {
        std::fputs("不能得到IP\n", diagnosticErr);
        std::fflush(diagnosticErr);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = ip;
    address.sin_port = htons(static_cast<uint16_t>(port));

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    {
        std::lock_guard sendGuard(sendLock);
        std::lock_guard socketGuard(socketLock);
        relaySocket.Reset(fd);
        sendAllowed = false;
        // A new generation starts with sending barred until ConnectAndLogin has the relay server's
        // answer.
        ++connectionGeneration;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            return false;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopEvent.Get(), POLLIN, 0}};
        int ready;
        do {
            ready = ::poll(fds, 2, timings.connectTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        // Covers a timeout, a poll error and a stop request. A stop wins even if the connection
        // has just been made.
        if (ready <= 0 || (fds[1].revents & POLLIN)) {
            return false;
        }
        // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t errorLength = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0) {
            return false;
        }
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

// The order on the wire is fixed: the login record goes out, then a version word comes back, and a
// CID word follows only if the login carried no CID. Waiting for that second word in the other
// case would run into the timeout and fail a good login.
RelaySession::LoginOutcome RelaySession::ConnectAndLogin(const std::string& loginCid,
                                                         const std::string& password,
                                                         int32_t& cid) {
    if (!OpenConnection()) {
        return LoginOutcome::Failed;
    }
    const int fd = relaySocket.Get();  // changed only on this thread
    const RelayMessage login = MakeLoginMessage(loginCid, password);
    {
        std::lock_guard guard(sendLock);
        RecordBytes bytes = PackRelayMessage(login);
        if (!SendLocked(bytes.data(), bytes.size())) {
            return LoginOutcome::Failed;
        }
    }
    if (!Wait(timings.loginWaitMs)) {
        return LoginOutcome::Failed;
    }
    int32_t relayVersion = 0;
    if (ReadReplyWord(fd, relayVersion, timings.loginReplyTimeoutMs, stopEvent.Get()) !=
        ReadStatus::Complete) {
        return LoginOutcome::Failed;
    }
    if (login.CidEmpty()) {
        if (ReadReplyWord(fd, cid, timings.loginReplyTimeoutMs, stopEvent.Get()) !=
            ReadStatus::Complete) {
            return LoginOutcome::Failed;
        }
    } else {
        // The relay server does not confirm a CID the camera brings along.
        cid = ParseCidText(login.Cid());
    }
    const int result = LoginResult(relayVersion, cid);
    // cidText and sendAllowed change under one lock, so a keep-alive or Logout that is let through
    // finds the CID of this login.
    std::lock_guard guard(sendLock);
    cidText = std::to_string(cid);
    if (result == kLoginVersionRefused) {
        // A refused version still allows sending, for the keep-alives and the final Logout.
        // loggedIn is not set on this path, so SendAlarmUpload returns 0.
        sendAllowed = true;
        return LoginOutcome::Refused;
    }
    if (result <= 0) {
        return LoginOutcome::Failed;
    }
    // RelayLogout may have run during the login. It sets loggedOut under this same lock, so
    // sending cannot be switched on again behind it.
    sendAllowed = !loggedOut.load();
    return LoginOutcome::LoggedIn;
}

void RelaySession::RunRelayReceiver(const std::string& configuredCid, const std::string& password,
                                    RelayEventCallback callback, void* context) {
    // The context is stored before the callback, and Report reads them in the opposite order, so a
    // callback it finds is never paired with a context not yet set.
    eventContext = context;
    eventCallback = callback;
    idleTurns = 0;
    viewerSilence = 0;
    // After the first login the camera keeps the number it was given, so viewers can still
    // find it after a reconnect.
    std::string loginCid = configuredCid;
    // The wait doubles after each failed attempt up to the maximum. With a first delay of 1000 and
    // a maximum of 5000, the waits are 1000, 2000, 4000, 5000 and then 5000 again. A successful
    // login sets it back to 1000, so a dropped connection is retried after the short wait.
    int delayMs = timings.reconnectFirstMs;
    while (!stopRequested.load() && !loggedOut.load()) {
        int32_t cid = 0;
        LoginOutcome outcome = ConnectAndLogin(loginCid, password, cid);
        if (stopRequested.load()) {
            break;
        }
        if (outcome == LoginOutcome::LoggedIn) {
            if (loggedOut.load()) {
                break;
            }
            loginCid = CidText();
            loggedIn = 1;
            Report(::LoggedIn, cid);
            delayMs = timings.reconnectFirstMs;
            ReceiveRecords();
            if (stopRequested.load() || loggedOut.load()) {
                break;
            }
        } else if (outcome == LoginOutcome::Refused) {
            // Final: the connection stays as it is for the sender's keep-alives.
            Report(VersionRefused, 0);
            return;
        } else {
            CloseConnection();
            Report(LoginFailed, 0);
        }
        if (!Wait(delayMs)) {
            break;
        }
        // Taking at least 1 keeps a first delay of 0 from staying 0 for good: the next wait is 2.
        delayMs = std::min(timings.reconnectMaxMs, std::max(delayMs, 1) * 2);
    }
    // After a logout this thread only waits for the owner's stop request.
    while (Wait(timings.readRetryMs)) {
    }
    CloseConnection();
}

// Returns with the connection still open only after a stop request; a drop or an end after a
// Logout closes it first. The read has no time limit and is ended by a record, by stopEvent or by
// the end of the connection.
void RelaySession::ReceiveRecords() {
    const int fd = relaySocket.Get();
    RecordBytes record;
    for (;;) {
        ReadStatus status = ReadRecord(fd, record, -1, stopEvent.Get());
        switch (status) {
            case ReadStatus::Complete:
                HandleRecord(UnpackRelayMessage(record.data()));
                break;
            case ReadStatus::Woken:
                return;
            case ReadStatus::TimedOut:
                break;
            case ReadStatus::Closed:
            case ReadStatus::Failed:
                if (stopRequested.load()) {
                    return;
                }
                // After a Logout the end of the connection is expected, so no LoginFailed is
                // reported.
                if (loggedOut.load()) {
                    CloseConnection();
                    return;
                }
                HandleDrop();
                return;
        }
    }
}

// streaming is cleared before the encoder is released. The sender tests streaming again under
// encoderLock, so it cannot make a new encoder after this release. StopStream and RelayLogout keep
// the same order. A viewer has to send StartStream again after the reconnect.
void RelaySession::HandleDrop() {
    loggedIn = 0;
    streaming = 0;
    idleTurns = 0;
    viewerSilence = 0;
    ReleaseEncoder();
    CloseConnection();
    Report(LoginFailed, 0);
}

// Runs on the receiving thread, so a slow event callback delays the next record. Types not listed
// here are ignored.
void RelaySession::HandleRecord(const RelayMessage& message) {
    if (message.Is(RelayMessageType::StartStream)) {
        std::string from = message.From();
        std::fprintf(diagnosticOut, "recv StartStream req, from %.*s, his socketID:%d\n",
                     static_cast<int>(from.size()), from.data(), message.socketID);
        std::fflush(diagnosticOut);
        // Set before streaming, so that a sender which sees streaming at 1 already has this
        // viewer's number.
        viewerSocketID = message.socketID;
        streaming = 1;
        Report(ViewerStarted, 0);
    } else if (message.Is(RelayMessageType::StopStream)) {
        std::string from = message.From();
        std::fprintf(diagnosticOut, "recv StopStream req, from %.*s\n",
                     static_cast<int>(from.size()), from.data());
        std::fflush(diagnosticOut);
        streaming = 0;
        idleTurns = 0;
        viewerSilence = 0;
        ReleaseEncoder();
        Report(ViewerStopped, 0);
    } else if (message.Is(RelayMessageType::RemoteShutdown)) {
        Report(ShutdownOrdered, 0);
    } else if (message.Is(RelayMessageType::PLAYERKEEPLIVE)) {
        std::fputs("recv PLAYERKEEPLIVE msg, reset counter\n", diagnosticOut);
        std::fflush(diagnosticOut);
        viewerSilence = 0;
    }
}

// Runs on the sending thread, which also fills encodedCopy, so the picture needs no lock while it
// is sent. The generation and the viewer are taken once at the start: all chunks of a picture go
// to the same viewer on the same connection.
void RelaySession::SendPicture(int length) {
    uint64_t generation;
    {
        std::lock_guard guard(sendLock);
        generation = connectionGeneration;
    }
    const int32_t socketID = viewerSocketID.load();
    bool aborted = false;
    ForEachVidPacketChunk(length, [&](int offset, int size, int lastPacket) {
        // The pause is taken outside the send lock, so an alarm upload or a keep-alive may go
        // out between two chunks.
        if (offset > 0 && !Pause(RelayPause::Chunk, timings.chunkPauseMs)) {
            aborted = true;
            return false;
        }
        std::lock_guard guard(sendLock);
        // Never the rest of a picture after a Logout or on a newer connection.
        if (!sendAllowed || generation != connectionGeneration) {
            aborted = true;
            return false;
        }
        RelayMessage chunk = MakeMessage(RelayMessageType::VidPacket);
        chunk.value = size;
        chunk.socketID = socketID;
        chunk.lastPacket = lastPacket;
        PackRelayMessage(chunk, chunkBuffer.get());
        // The record and its data share one buffer and one send under the lock, so no other
        // message can slip in between them.
        std::memcpy(chunkBuffer.get() + kRecordBytes, encodedCopy.get() + offset, size);
        // A failed send clears sendAllowed, and the check before the next chunk then ends the
        // picture.
        SendLocked(chunkBuffer.get(), kRecordBytes + size);
        return true;
    });
    if (!aborted) {
        std::fprintf(diagnosticOut, "send a VidPacket,size:%d, playHeartbeatWaitCouner:%d\n",
                     length, viewerSilence.load());
        std::fflush(diagnosticOut);
    }
}

// Each turn either streams or idles, then pauses for turnMs, so both limits below count turns and
// not milliseconds.
void RelaySession::RunRelaySender() {
    while (!stopRequested.load()) {
        std::fprintf(diagnosticOut, "send thread: %d\n", streaming.load());
        std::fflush(diagnosticOut);
        if (streaming.load() == 1) {
            // With a limit of 3 and no PLAYERKEEPLIVE, three turns pass as usual and raise the
            // counter from 0 to 3; the fourth sends PlayerTimeout instead of a picture. Turns in
            // which no picture could be sent count as well.
            if (viewerSilence.load() >= timings.viewerSilenceLimit) {
                streaming = 0;
                idleTurns = 0;
                viewerSilence = 0;
                RelayMessage timeout = MakeMessage(RelayMessageType::PlayerTimeout);
                timeout.socketID = viewerSocketID.load();
                SendRecord(timeout);
                std::fputs("PLAYERKEEPLIVE counter reach MAX, stop encodingSend\n", diagnosticOut);
                std::fflush(diagnosticOut);
                ReleaseEncoder();
                Report(ViewerStopped, 0);
                continue;
            }
            ++viewerSilence;
            const size_t frameLength = slot.Take(frameCopy.get());
            if (frameTakenHook) {
                frameTakenHook();
            }
            // Stays at -1 when there is nothing to send. That differs from 0, which sends an empty
            // picture.
            int length = -1;
            {
                std::lock_guard guard(encoderLock);
                // The viewer may have gone since the turn began and its encoder been released:
                // one made or used now would outlive it, and the next viewer's stream would
                // start without a fresh keyframe.
                if (streaming.load() != 1 || loggedOut.load()) {
                    encoder.reset();
                } else {
                    bool made = encoder != nullptr;
                    if (!made &&
                        (frameLength == kFrameBgrBytes || frameLength == kFrameYuy2Bytes)) {
                        // The first frame of a known length decides the input format, and the
                        // encoder then stays until it is released. A frame of another length makes
                        // no encoder, so that turn sends nothing. If the factory yields none, the
                        // next such frame tries again.
                        encoder = encoderFactory ? encoderFactory(frameLength == kFrameBgrBytes
                                                                      ? EncoderInput::Bgr24
                                                                      : EncoderInput::Yuy2)
                                                 : nullptr;
                        made = true;
                    }
                    if (encoder) {
                        int encodedLength = 0;
                        const uint8_t* encoded = encoder->Encode(frameCopy.get(), encodedLength);
                        // A picture in error, or one beyond the copy's room, is skipped.
                        if (encodedLength >= 0 && encodedLength <= kMaxPictureBytes &&
                            (encoded != nullptr || encodedLength == 0)) {
                            if (encodedLength > 0) {
                                // The bytes are copied while encoderLock is held, because a
                                // release on another thread may destroy the encoder as soon as the
                                // lock is free.
                                std::memcpy(encodedCopy.get(), encoded, encodedLength);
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
            // With a limit of 3, the first keep-alive goes out on the fourth idle turn and further
            // ones every third turn. The counter starts again even if sending is barred at that
            // moment.
            if (idleTurns.load() >= timings.keepAliveLimit) {
                std::lock_guard guard(sendLock);
                RelayMessage keepAlive = MakeMessage(RelayMessageType::CameraKeepAlive);
                keepAlive.SetCid(cidText);
                SendRecordLocked(keepAlive);
                idleTurns = 0;
            }
            ++idleTurns;
        }
        if (!Pause(RelayPause::Turn, timings.turnMs)) {
            break;
        }
    }
}

// Waiting for sendLock puts the Logout between two complete messages, never inside one. A second
// call sends nothing, since sendAllowed is already false. Without a login nothing is sent either,
// but loggedOut still keeps the receiver from connecting again.
void RelaySession::RelayLogout() {
    {
        std::lock_guard guard(sendLock);
        if (sendAllowed) {
            RelayMessage logout = MakeMessage(RelayMessageType::Logout);
            logout.SetCid(cidText);
            SendRecordLocked(logout);
        }
        // Nothing may follow a Logout on this connection.
        sendAllowed = false;
        loggedOut = true;
    }
    streaming = 0;
    ReleaseEncoder();
    loggedIn = 0;
}

// Returns 1 once the whole upload is handed to the socket, otherwise 0. A missing name or a failed
// read does not stop the alarm: it goes out marked as having no pictures, and the result is still
// 1.
int RelaySession::SendAlarmUpload(const std::string& mailbox, const std::string* firstPicture,
                                  const std::string* secondPicture) {
    if (loggedIn.load() != 1) {
        return 0;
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
    std::lock_guard guard(sendLock);
    // Tested again because the login may have ended while the files were being read. The reading
    // is done outside the lock so that a slow disk does not hold up pictures and keep-alives.
    if (!sendAllowed) {
        return 0;
    }
    return SendLocked(bytes.data(), bytes.size()) ? 1 : 0;
}
