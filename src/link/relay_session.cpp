/*
 * Keeps a camera logged in to a relay server over one connection at a time and streams pictures to
 * a viewer through it, with one receiving and one sending loop on separate threads. The receiving
 * loop resolves the host, logs in address by address and turns incoming records into turn changes
 * and events; the sending loop asks the turn state what is due and writes a picture or a
 * keep-alive. They share the connection under sendLock_ and socketLock_, the turns under
 * turnsLock_, and a few atomic flags. The receiving thread alone opens and closes the channel.
 * Other threads merely shut it down, which ends the pending read; the receiver then tells from the
 * flags whether to stop, log in again or treat it as a drop.
 */
#include "link/relay_session.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "link/record_reader.h"
#include "link/socket_io.h"
#include "platform/errno_text.h"
#include "platform/log.h"
#include "platform/read_file.h"
#include "protocol/alarm_upload_bytes.h"

namespace {

constexpr char kArea[] = "relay";

}  // namespace

// The eventfd is non-blocking, so the write in RequestStop cannot hang, and close-on-exec, so
// child programs do not inherit it. The transport is shared and const because Transport() hands it
// out for further connections.
RelaySession::RelaySession(std::string host, int port, RelayTimings timings,
                           VideoEncoderFactory encoderFactory, FrameSlot& slot,
                           const RelayTransportSettings& transport)
    : host_(std::move(host)),
      port_(port),
      timings_(timings),
      transport_(std::make_shared<const RelayTransport>(transport)),
      slot_(slot),
      turns_(timings.keepAliveLimit, timings.viewerSilenceLimit),
      picture_(std::move(encoderFactory)),
      stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RelaySession::~RelaySession() = default;

// A copy taken under the lock; the connection may be gone by the time the caller uses it.
std::optional<in_addr> RelaySession::ConnectedAddress() const {
    std::lock_guard guard(sendLock_);
    return connectedAddress_;
}

// Empty until a login reply was read. It keeps the last number after the connection closes, as
// CloseConnection does not clear it.
std::string RelaySession::CidText() const {
    std::lock_guard guard(sendLock_);
    return cidText_;
}

// The pointer is loaded once, so the null test and the call see the same sink. Call it with no
// session lock held: the handler may call RelayLogout or RequestStop, which take those locks.
void RelaySession::Report(RelayEventCode code, int32_t value) {
    if (RelayEventSink* events = events_.load()) {
        events->OnRelayEvent(RelayEvent{code, value});
    }
}

// Flushes after each line, so that the output shows at once even when it is a pipe or a file.
void RelaySession::Diagnose(const char* format, ...) {
    FILE* out = diagnosticOut_;
    if (out == nullptr) {
        return;
    }
    // A line that cannot be written (standard output closed) changes nothing the link could
    // act on, so the results are not looked at.
    va_list arguments;
    va_start(arguments, format);
    (void)std::vfprintf(out, format, arguments);
    va_end(arguments);
    (void)std::fflush(out);
}

// The change runs under turnsLock_, which is not recursive: it must be short and must not call
// Streaming, NextTurn or another method that takes this lock.
template <typename Change>
void RelaySession::ChangeTurns(Change change) {
    std::lock_guard guard(turnsLock_);
    change(turns_);
}

// Decides under the lock, but the sender acts on the turn after releasing it. The viewer can leave
// in between, which is why SendLatestPicture asks Streaming() again.
SenderTurns::Turn RelaySession::NextTurn() {
    std::lock_guard guard(turnsLock_);
    return turns_.Next();
}

bool RelaySession::Streaming() const {
    std::lock_guard guard(turnsLock_);
    return turns_.Streaming();
}

// The viewer at this moment, which can be another one than when the current turn was decided.
int32_t RelaySession::ViewerSocketID() const {
    std::lock_guard guard(turnsLock_);
    return turns_.ViewerSocketID();
}

int RelaySession::ViewerSilence() const {
    std::lock_guard guard(turnsLock_);
    return turns_.ViewerSilence();
}

// The predicate is tested before sleeping and after each wake-up, so an earlier stop returns at
// once and a spurious wake-up does not shorten the pause. A negative ms counts as 0.
bool RelaySession::Wait(int ms) {
    std::unique_lock guard(waitLock_);
    waitSignal_.wait_for(guard, std::chrono::milliseconds(std::max(ms, 0)),
                         [this] { return stopRequested_.load(); });
    return !stopRequested_.load();
}

// A password change ends the wait early but still returns true, so the caller goes on to its next
// login; false means stop alone. The flag is not cleared here but by LoginRound.
bool RelaySession::WaitUnlessRelogin(int ms) {
    std::unique_lock guard(waitLock_);
    waitSignal_.wait_for(guard, std::chrono::milliseconds(std::max(ms, 0)),
                         [this] { return stopRequested_.load() || reloginWanted_.load(); });
    return !stopRequested_.load();
}

// With a hook set nothing sleeps here. The stop flag is read after the hook returns, so a stop
// made during the hook counts too.
bool RelaySession::Pause(RelayPause kind, int ms) {
    if (pauseHook_) {
        return pauseHook_(kind, ms) && !stopRequested_.load();
    }
    return Wait(ms);
}

// Three kinds of wait have to end: pauses on waitSignal_, waits that watch stopEvent_, and reads
// or writes blocked on the socket. The flag is set before any of them is woken, so whoever wakes
// finds it.
void RelaySession::RequestStop() {
    {
        // The lock is needed although the flag is atomic: without it, a waiter that has tested the
        // flag but is not yet asleep would miss the notification and sleep its full time.
        std::lock_guard guard(waitLock_);
        stopRequested_ = true;
    }
    waitSignal_.notify_all();
    if (stopEvent_.Valid()) {
        // An eventfd takes writes of eight bytes. The count is not read back in this class, so the
        // descriptor stays readable and later waits end at once as well.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(stopEvent_.Get(), &one, sizeof one);
    }
    // Takes socketLock_ alone. A sender stuck in a write holds sendLock_, and this shutdown is
    // what frees it; waiting for sendLock_ here would delay the stop by up to the send timeout.
    std::lock_guard guard(socketLock_);
    if (channel_) {
        channel_->ShutDown();
    }
}

// For the receiving thread, which uses channel_ without a lock while it logs in and reads. Taking
// sendLock_ first waits for a write in progress, so the channel does not vanish under a sender.
// Calling it with no connection open is harmless.
void RelaySession::CloseConnection() {
    std::lock_guard sendGuard(sendLock_);
    std::lock_guard socketGuard(socketLock_);
    channel_.reset();
    connectedAddress_.reset();
    sendAllowed_ = false;
    ++connectionGeneration_;
}

// Does not look at sendAllowed_, because the login itself goes out while that is still false.
// Other callers must test it first, under the same hold of sendLock_.
bool RelaySession::SendLocked(const uint8_t* bytes, size_t length) {
    if (!channel_) {
        return false;
    }
    // The limit holds for the whole message, not each send() call.
    if (channel_->SendAll(bytes, length, timings_.sendTimeoutMs)) {
        return true;
    }
    // A write that failed or ran out of time may have left part of a record behind: nothing
    // sound can follow on this connection. Shutting it down lets the receiver log in anew.
    channel_->ShutDown();
    sendAllowed_ = false;
    return false;
}

// Quietly sends nothing before the login is answered, after a Logout or after a failed write; in
// each of these states sendAllowed_ is false.
bool RelaySession::SendRecordLocked(const RelayMessage& message) {
    if (!sendAllowed_) {
        return false;
    }
    RecordBytes bytes = PackRelayMessage(message);
    return SendLocked(bytes.data(), bytes.size());
}

// For callers that do not hold sendLock_; with it held this would deadlock.
bool RelaySession::SendRecord(const RelayMessage& message) {
    std::lock_guard guard(sendLock_);
    return SendRecordLocked(message);
}

// Connects before taking any lock, so a connect that lasts up to connectTimeoutMs holds up neither
// RequestStop nor the senders. Earlier connections have been closed by the time LoginRound gets
// here.
bool RelaySession::OpenConnection(const in_addr& address, std::string& why,
                                  ConnectFailure& failure) {
    ConnectResult connected =
        transport_->Connect(address, port_, host_, timings_.connectTimeoutMs, stopEvent_.Get());
    failure = connected.failure;
    if (!connected.channel) {
        why = std::move(connected.why);
        return false;
    }
    std::lock_guard sendGuard(sendLock_);
    std::lock_guard socketGuard(socketLock_);
    channel_ = std::move(connected.channel);
    connectedAddress_ = address;
    // Stays false until the login is answered; otherwise a keep-alive from the sending thread
    // could reach the relay ahead of the login record.
    sendAllowed_ = false;
    ++connectionGeneration_;
    // A stop that came meanwhile found no connection to shut down.
    if (stopRequested_.load()) {
        // RequestStop sets its flag before it takes socketLock_. If it gets the lock first, the
        // flag is seen here; if second, it finds the new channel. Either way the connection is
        // shut down.
        channel_->ShutDown();
    }
    return true;
}

namespace {

// Why a login reply did not come, for the log.
std::string ReplyFailure(ReadStatus status, int timeoutMs) {
    // The default case is the wake-up by a stop request. LoginRound returns on a stop before it
    // would log this text.
    switch (status) {
        case ReadStatus::Closed:
            return "the relay closed the connection before it answered the login";
        case ReadStatus::TimedOut:
            return "no answer to the login within " + std::to_string(timeoutMs) + " ms";
        case ReadStatus::Failed:
            return std::string("the connection broke during the login: ") + ErrnoText(errno);
        default:
            return "stopped";
    }
}

}  // namespace

// The number of changes so far, 0 while the password given to RunRelayReceiver holds. A login
// whose own number differs from this one carried an outdated password.
uint64_t RelaySession::PasswordGeneration() const {
    std::lock_guard guard(credentialsLock_);
    return passwordGeneration_;
}

// Opens the connection, sends the login record, pauses, then reads the answer as one or two bare
// words. After a failure the connection may still be open; closing it is left to LoginRound.
RelaySession::LoginOutcome RelaySession::ConnectAndLogin(const in_addr& address,
                                                         const std::string& loginCid, int32_t& cid,
                                                         uint64_t& generation, std::string& why) {
    ConnectFailure failure = ConnectFailure::None;
    if (!OpenConnection(address, why, failure)) {
        // Both outcomes send LoginRound on to the next address; Untrusted also changes which event
        // the round reports at its end.
        return failure == ConnectFailure::Certificate || failure == ConnectFailure::Settings
                   ? LoginOutcome::Untrusted
                   : LoginOutcome::Failed;
    }
    RelayChannel& channel = *channel_;  // changed only on this thread
    // Read once the connection is there for ChangePassword to shut down: a change from now
    // on ends this login, one before it is in it.
    std::string password;
    {
        std::lock_guard guard(credentialsLock_);
        password = password_;
        // Copied under the same lock as the password, so the number belongs to exactly the
        // password this login sends.
        generation = passwordGeneration_;
    }
    const RelayMessage login = MakeLoginMessage(loginCid, password);
    {
        std::lock_guard guard(sendLock_);
        RecordBytes bytes = PackRelayMessage(login);
        if (!SendLocked(bytes.data(), bytes.size())) {
            why = "the login could not be sent";
            return LoginOutcome::Failed;
        }
    }
    // The reply limits start after this pause, one for each word. With the defaults an answer of
    // two words can take up to 1000 + 10000 + 10000 = 21000 ms after the login was sent.
    if (!Wait(timings_.loginWaitMs)) {
        return LoginOutcome::Failed;
    }
    int32_t relayVersion = 0;
    if (const ReadStatus status =
            ReadReplyWord(channel, relayVersion, timings_.loginReplyTimeoutMs, stopEvent_.Get());
        status != ReadStatus::Complete) {
        why = ReplyFailure(status, timings_.loginReplyTimeoutMs);
        return LoginOutcome::Failed;
    }
    // Without a CID in the login the relay answers with two words, version and number; with one,
    // with the version alone. Waiting for a second word then would run into the timeout and fail a
    // good login.
    if (login.CidEmpty()) {
        if (const ReadStatus status =
                ReadReplyWord(channel, cid, timings_.loginReplyTimeoutMs, stopEvent_.Get());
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
    // Set before the result is judged, because a refused connection still sends keep-alives that
    // carry this text.
    cidText_ = std::to_string(cid);
    if (result == kLoginVersionRefused) {
        // Lets keep-alives and the final Logout through. loggedIn_ stays false, and that is what
        // keeps alarm uploads off this connection.
        sendAllowed_ = true;
        return LoginOutcome::Refused;
    }
    if (result <= 0) {
        why = "the relay gave no valid camera number (" + std::to_string(cid) + ")";
        return LoginOutcome::Failed;
    }
    // RelayLogout sets loggedOut_ under sendLock_, held here as well. Either its flag is seen now
    // and sending stays barred, or it comes later, finds sendAllowed_ true and sends the Logout.
    sendAllowed_ = !loggedOut_.load();
    return LoginOutcome::LoggedIn;
}

void RelaySession::RunRelayReceiver(const std::string& configuredCid, const std::string& password,
                                    RelayEventSink* events) {
    events_ = events;
    ChangeTurns([](SenderTurns& turns) { turns.Restart(); });
    // After the first login the camera keeps the number it was given, so viewers can still
    // find it after a reconnect.
    std::string loginCid = configuredCid;
    {
        std::lock_guard guard(credentialsLock_);
        // A ChangePassword made before this thread started has already stored a newer password,
        // which the one from the start must not overwrite.
        if (passwordGeneration_ == 0) {
            password_ = password;
        }
    }
    int delayMs = timings_.reconnectFirstMs;
    while (!stopRequested_.load() && !loggedOut_.load()) {
        const RoundEnd end = LoginRound(loginCid, delayMs);
        if (end == RoundEnd::VersionRefused) {
            return;  // the connection stays as it is for the sender's keep-alives
        }
        if (end == RoundEnd::Stopped) {
            break;
        }
        Log(LogLevel::Debug, kArea, "next login to %s:%d in %d ms", host_.c_str(), port_, delayMs);
        if (!WaitUnlessRelogin(delayMs)) {
            break;
        }
        // Doubles up to the limit: with the defaults the waits are 5000, 10000, 20000, 40000 and
        // then 60000 ms. The max lets a delay of 0 grow too (0, 2, 4, ...). A login sets delayMs
        // back to the first value.
        delayMs = std::min(timings_.reconnectMaxMs, std::max(delayMs, 1) * 2);
    }
    // After a logout this thread only waits for the owner's stop request.
    while (Wait(timings_.readRetryMs)) {
    }
    // Reached once a stop was requested. After a logout the loop above holds the thread until
    // then, so the connection is not closed early from this side.
    CloseConnection();
}

// Each pass of the loop is one login and, when it succeeds, the whole life of that connection. A
// link that drops after hours therefore moves on to the next address without a pause; the back-off
// comes when the round has run out of addresses.
RelaySession::RoundEnd RelaySession::LoginRound(std::string& loginCid, int& delayMs) {
    std::vector<in_addr> addresses;
    // A slow or unreachable name server must not hold a closing window.
    const LookupResult lookup = LookUpHost(hostResolver_, host_, stopEvent_.Get(), addresses);
    if (lookup == LookupResult::Stopped) {
        return RoundEnd::Stopped;
    }
    if (lookup != LookupResult::Found) {
        if (diagnosticErr_ != nullptr) {
            // As for Diagnose: nothing to act on when the line cannot be written.
            (void)std::fputs("不能得到IP\n", diagnosticErr_);
            (void)std::fflush(diagnosticErr_);
        }
        LogLoginFailure(nullptr, "the host name was not resolved");
        Report(RelayEventCode::LoginFailed);
        return RoundEnd::Again;
    }
    // A round tries each address once, so a long answer must not make it endless.
    if (addresses.size() > kMaxAddressesARound) {
        addresses.resize(kMaxAddressesARound);
    }
    // The round begins after the address that failed or dropped last: a relay node that went
    // away is not asked first again while the name has others.
    size_t first = 0;
    if (lastAddress_) {
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (addresses[i].s_addr == lastAddress_->s_addr) {
                // With three addresses and the last one tried at index 0, the round goes 1, 2, 0;
                // from index 2 it wraps to 0. A single address gives (0 + 1) % 1 = 0 and is tried
                // again. When the last address is no longer listed, the round starts at 0.
                first = (i + 1) % addresses.size();
                break;
            }
        }
    }
    // lastFailed tells whether the latest attempt ended in a failed login; untrusted, once set,
    // holds for the rest of the round.
    bool lastFailed = false;
    bool untrusted = false;
    // k moves on to the next address; a new password tries the same one again.
    size_t k = 0;
    while (k < addresses.size()) {
        const in_addr address = addresses[(first + k) % addresses.size()];
        lastAddress_ = address;
        // Cleared before ConnectAndLogin copies the password. A change that comes after the copy
        // sets it again, and so cuts the next back-off short.
        reloginWanted_ = false;
        int32_t cid = 0;
        uint64_t generation = 0;
        std::string why;
        const LoginOutcome outcome = ConnectAndLogin(address, loginCid, cid, generation, why);
        // Tested before the outcome is judged: a stop breaks the login under way, and that must
        // not be logged or reported as a failure.
        if (stopRequested_.load()) {
            return RoundEnd::Stopped;
        }
        // The password changed during this login: the same relay again, at once.
        if (outcome != LoginOutcome::Refused && generation != PasswordGeneration()) {
            CloseConnection();
            continue;
        }
        if (outcome == LoginOutcome::Refused) {
            Log(LogLevel::Warning, kArea, "%s refuses this program's version",
                Where(&address).c_str());
            Report(RelayEventCode::VersionRefused);
            return RoundEnd::VersionRefused;
        }
        if (outcome == LoginOutcome::Failed || outcome == LoginOutcome::Untrusted) {
            CloseConnection();
            LogLoginFailure(&address, why);
            lastFailed = true;
            untrusted = untrusted || outcome == LoginOutcome::Untrusted;
            ++k;
            continue;
        }
        // RelayLogout ran while this login was under way; it counts as the end of the session, and
        // no LoggedIn event goes out.
        if (loggedOut_.load()) {
            return RoundEnd::Stopped;
        }
        loginCid = CidText();
        // ReceiveRecords compares this number with the current one when the connection ends, so it
        // must be stored before the reading starts. everLoggedIn_ is needed beside it because
        // change 0 would match the initial value before any login.
        loginGeneration_ = generation;
        everLoggedIn_ = true;
        loggedIn_ = true;
        LogLoggedIn(address, cid);
        Report(RelayEventCode::LoggedIn, cid);
        delayMs = timings_.reconnectFirstMs;
        const ReceiveEnd end = ReceiveRecords(address);
        if (stopRequested_.load() || loggedOut_.load() || end == ReceiveEnd::Stopped) {
            return RoundEnd::Stopped;
        }
        if (end == ReceiveEnd::Relogin) {
            continue;  // the same relay, with the new password
        }
        lastFailed = false;  // the drop was reported
        ++k;
    }
    if (lastFailed) {
        // One event for the round, however many addresses failed. If three fail and one of them
        // over its certificate, a single CertificateRefused goes out. After a round that ended in
        // a drop nothing is added, since HandleDrop has reported it.
        Report(untrusted ? RelayEventCode::CertificateRefused : RelayEventCode::LoginFailed);
    }
    return RoundEnd::Again;
}

// A null address means the name was not resolved; the text is then host and port alone.
std::string RelaySession::Where(const in_addr* address) const {
    std::string where = host_ + ":" + std::to_string(port_);
    if (address != nullptr) {
        const std::string text = AddressText(*address);
        if (text != host_) {
            where += " (" + text + ")";
        }
    }
    return where;
}

// Reads until the connection ends, and handles each record on this thread before reading the next,
// so a slow event handler delays the records behind it.
RelaySession::ReceiveEnd RelaySession::ReceiveRecords(const in_addr& address) {
    RecordReader reader(*channel_, stopEvent_.Get());
    RecordBytes record;
    for (;;) {
        const ReadStatus status = reader.Next(record);
        switch (status) {
            case ReadStatus::Complete:
                HandleRecord(UnpackRelayMessage(record.data()));
                break;
            case ReadStatus::Woken:
                return ReceiveEnd::Stopped;
            case ReadStatus::TimedOut:
                break;
            case ReadStatus::Closed:
            case ReadStatus::Failed: {
                const std::string why =
                    status == ReadStatus::Closed
                        ? std::string("the relay closed the connection")
                        : std::string("the connection broke: ") + ErrnoText(errno);
                // The order of these tests matters. A stop, a Logout and a password change each
                // make the connection end at this program's wish; without the tests each would be
                // reported as a lost link and start a back-off.
                if (stopRequested_.load()) {
                    return ReceiveEnd::Stopped;
                }
                if (loggedOut_.load()) {
                    CloseConnection();
                    return ReceiveEnd::Stopped;
                }
                if (loginGeneration_.load() != PasswordGeneration()) {
                    // ChangePassword logged out and ended this connection.
                    Log(LogLevel::Info, kArea,
                        "logging in to %s again with the new viewing password",
                        Where(&address).c_str());
                    // Clears the same state as HandleDrop but reports no event, as the link is
                    // about to come back with the new password.
                    loggedIn_ = false;
                    ChangeTurns([](SenderTurns& turns) { turns.ViewerStopped(); });
                    picture_.ReleaseEncoder();
                    CloseConnection();
                    return ReceiveEnd::Relogin;
                }
                HandleDrop(address, why);
                return ReceiveEnd::Dropped;
            }
        }
    }
}

void RelaySession::LogLoginFailure(const in_addr* address, const std::string& why) {
    const std::string where = Where(address);
    const std::string key = where + "\n" + why;
    if (std::find(loggedFailures_.begin(), loggedFailures_.end(), key) != loggedFailures_.end()) {
        Log(LogLevel::Debug, kArea, "login to %s failed again: %s", where.c_str(), why.c_str());
        return;
    }
    Log(LogLevel::Warning, kArea, "login to %s failed: %s", where.c_str(), why.c_str());
    // Bounds the list at 16 * 4 = 64 entries. Once it is full, a new kind of failure is logged as
    // a warning each time instead of once.
    if (loggedFailures_.size() < kMaxAddressesARound * 4) {
        loggedFailures_.push_back(key);
    }
}

void RelaySession::LogLoggedIn(const in_addr& address, int32_t cid) {
    Log(LogLevel::Info, kArea, "logged in to %s as CID %d", Where(&address).c_str(), cid);
    // Forgetting the old failures makes the same trouble show as a warning again after a working
    // login.
    loggedFailures_.clear();
}

// The state is cleared and the connection closed before the event goes out, so a handler that asks
// the session finds it logged out. A lost link is reported with the same code as a failed login.
void RelaySession::HandleDrop(const in_addr& address, const std::string& why) {
    Log(LogLevel::Warning, kArea, "the link to %s dropped: %s", Where(&address).c_str(),
        why.c_str());
    loggedIn_ = false;
    ChangeTurns([](SenderTurns& turns) { turns.ViewerStopped(); });
    picture_.ReleaseEncoder();
    CloseConnection();
    Report(RelayEventCode::LoginFailed);
}

// State changes come before the event, so a handler already sees the new turn state. A
// RemoteShutdown is just passed on; the session itself does not act on it. Records of other types
// are ignored.
void RelaySession::HandleRecord(const RelayMessage& message) {
    if (message.Is(RelayMessageType::StartStream)) {
        std::string from = message.From();
        Diagnose("recv StartStream req, from %.*s, his socketID:%d\n",
                 static_cast<int>(from.size()), from.data(), message.socketID);
        ChangeTurns([&](SenderTurns& turns) { turns.ViewerStarted(message.socketID); });
        Report(RelayEventCode::ViewerStarted);
    } else if (message.Is(RelayMessageType::StopStream)) {
        std::string from = message.From();
        Diagnose("recv StopStream req, from %.*s\n", static_cast<int>(from.size()), from.data());
        ChangeTurns([](SenderTurns& turns) { turns.ViewerStopped(); });
        picture_.ReleaseEncoder();
        Report(RelayEventCode::ViewerStopped);
    } else if (message.Is(RelayMessageType::RemoteShutdown)) {
        Report(RelayEventCode::ShutdownOrdered);
    } else if (message.Is(RelayMessageType::PlayerKeepAlive)) {
        Diagnose("recv PLAYERKEEPLIVE msg, reset counter\n");
        ChangeTurns([](SenderTurns& turns) { turns.ViewerHeard(); });
    }
}

// The chunks of one picture go out only on the connection the picture was begun on, and
// never after a Logout. The pause between them is taken outside the send lock, so an alarm
// upload or a keep-alive may go out between two chunks.
class RelaySession::PictureChunks : public PictureSender::ChunkLink {
  public:
    // Built after encoding, right before the first chunk, so the connection open at that moment is
    // the one the picture belongs to.
    explicit PictureChunks(RelaySession& session) : session_(session) {
        std::lock_guard guard(session_.sendLock_);
        generation_ = session_.connectionGeneration_;
    }
    bool PauseBeforeChunk() override {
        return session_.Pause(RelayPause::Chunk, session_.timings_.chunkPauseMs);
    }
    bool SendChunk(const uint8_t* bytes, size_t length) override {
        std::lock_guard guard(session_.sendLock_);
        // Opening and closing each raise the generation. A picture begun at 1 meets 2 after the
        // close and 3 after the next login: its remaining chunks are refused, although
        // sendAllowed_ is true again.
        if (!session_.sendAllowed_ || generation_ != session_.connectionGeneration_) {
            return false;
        }
        // A failed send shuts the connection down: the next chunk finds it closed.
        session_.SendLocked(bytes, length);
        return true;
    }

  private:
    RelaySession& session_;
    uint64_t generation_ = 0;
};

// The lock covers both reading cidText_ and sending. When sending is not allowed, the keep-alive
// is dropped without a word.
void RelaySession::SendCameraKeepAlive() {
    std::lock_guard guard(sendLock_);
    RelayMessage keepAlive = MakeMessage(RelayMessageType::CameraKeepAlive);
    keepAlive.SetCid(cidText_);
    SendRecordLocked(keepAlive);
}

// Takes the newest frame from the slot, encodes it and hands it to PictureChunks piece by piece.
// No session lock is held across the whole, so records and uploads can pass during the pauses.
void RelaySession::SendLatestPicture() {
    const size_t frameLength = picture_.TakeFrame(slot_);
    if (frameTakenHook_) {
        frameTakenHook_();
    }
    // The viewer may have gone since the turn began.
    const int length = picture_.Encode(frameLength, [this] { return Streaming() && !loggedOut_; });
    // A negative length means there is no picture to send; the turn ends, and the sender tries
    // again at a later one.
    if (length < 0) {
        return;
    }
    PictureChunks chunks(*this);
    if (picture_.Send(length, ViewerSocketID(), chunks)) {
        Diagnose("send a VidPacket,size:%d, playHeartbeatWaitCouner:%d\n", length, ViewerSilence());
    }
}

// The socketID comes from the turn that found the viewer silent, so the relay is told about that
// viewer even if the turn state has changed since. The event goes out whether or not the record
// could be sent.
void RelaySession::EndSilentViewer(int32_t socketID) {
    RelayMessage timeout = MakeMessage(RelayMessageType::PlayerTimeout);
    timeout.socketID = socketID;
    SendRecord(timeout);
    Diagnose("PLAYERKEEPLIVE counter reach MAX, stop encodingSend\n");
    picture_.ReleaseEncoder();
    Report(RelayEventCode::ViewerStopped);
}

// Runs from the start, with or without a connection: while sendAllowed_ is false, a turn writes
// nothing and just paces the loop.
void RelaySession::RunRelaySender() {
    while (!stopRequested_.load()) {
        const SenderTurns::Turn turn = NextTurn();
        const bool streaming = turn.action == SenderTurns::Action::Picture ||
                               turn.action == SenderTurns::Action::ViewerTimedOut;
        Diagnose("send thread: %d\n", static_cast<int>(streaming));
        switch (turn.action) {
            case SenderTurns::Action::ViewerTimedOut:
                EndSilentViewer(turn.socketID);
                continue;  // the next turn at once, without a pause
            case SenderTurns::Action::Picture:
                SendLatestPicture();
                break;
            case SenderTurns::Action::CameraKeepAlive:
                SendCameraKeepAlive();
                break;
            case SenderTurns::Action::Rest:
                break;
        }
        if (!Pause(RelayPause::Turn, timings_.turnMs)) {
            break;
        }
    }
}

// Can wait for a write in progress, up to sendTimeoutMs. A second call sends nothing, as
// sendAllowed_ is false by then. The connection is not shut down here: the receiver goes on
// reading until the relay closes it or a stop comes.
void RelaySession::RelayLogout() {
    bool sent = false;
    {
        std::lock_guard guard(sendLock_);
        // Set before the Logout goes out: the relay may close the connection before the send
        // returns, and the receiver must see that end as the one this program asked for.
        loggedOut_ = true;
        if (sendAllowed_) {
            RelayMessage logout = MakeMessage(RelayMessageType::Logout);
            logout.SetCid(cidText_);
            sent = SendRecordLocked(logout);
        }
        // Nothing may follow a Logout on this connection.
        sendAllowed_ = false;
    }
    if (sent) {
        Log(LogLevel::Info, kArea, "logged out of %s:%d", host_.c_str(), port_);
    }
    ChangeTurns([](SenderTurns& turns) { turns.EndStreaming(); });
    picture_.ReleaseEncoder();
    loggedIn_ = false;
}

// The new number must be in place before the shutdown, because the receiver compares numbers as
// soon as its read ends. The first change returns 1, and PasswordLoggedIn(1) turns true once a
// login carrying it went through.
uint64_t RelaySession::ChangePassword(const std::string& password) {
    uint64_t generation = 0;
    {
        std::lock_guard guard(credentialsLock_);
        password_ = password;
        generation = ++passwordGeneration_;
    }
    {
        std::lock_guard guard(waitLock_);
        // Set under waitLock_ so that a receiver just about to sleep in its back-off does not miss
        // the notification.
        reloginWanted_ = true;
    }
    waitSignal_.notify_all();
    bool loggedOut = false;
    {
        std::lock_guard guard(sendLock_);
        if (sendAllowed_) {
            RelayMessage logout = MakeMessage(RelayMessageType::Logout);
            logout.SetCid(cidText_);
            loggedOut = SendRecordLocked(logout);
        }
        sendAllowed_ = false;
        std::lock_guard socketGuard(socketLock_);
        if (channel_) {
            // Comes after the Logout, which could not be written on a connection already shut
            // down. It also ends a login still waiting for its answer, since that one carries the
            // old password.
            channel_->ShutDown();
        }
    }
    Log(LogLevel::Info, kArea, "the viewing password changed%s",
        loggedOut ? "; logged out to log in again with it" : "; the next login carries it");
    return generation;
}

bool RelaySession::SendAlarmUpload(const std::string& mailbox, const std::string* firstPicture,
                                   const std::string* secondPicture) {
    // Spares the file reads when there is no login, and bars a connection whose version was
    // refused, where sendAllowed_ is true.
    if (!loggedIn_.load()) {
        return false;
    }
    // Both files are read before anything is sent: the relay server expects either both
    // picture blocks or none.
    AlarmUpload upload;
    upload.mailbox = mailbox;
    // The chain stops at the first miss, so firstPicture may be filled while hasPictures is false;
    // the flag decides, not the contents.
    upload.hasPictures =
        firstPicture != nullptr && secondPicture != nullptr &&
        ReadFileAtMost(*firstPicture, static_cast<size_t>(kMaxPictureBytes), upload.firstPicture) &&
        ReadFileAtMost(*secondPicture, static_cast<size_t>(kMaxPictureBytes), upload.secondPicture);
    const std::vector<uint8_t> bytes = PackAlarmUpload(upload);
    std::lock_guard guard(sendLock_);
    // Tested again under the lock, because the link may have dropped or logged out while the files
    // were read.
    if (!sendAllowed_) {
        return false;
    }
    // Goes out as one message under one hold of sendLock_, so no keep-alive or picture chunk can
    // land in the middle of it.
    return SendLocked(bytes.data(), bytes.size());
}
