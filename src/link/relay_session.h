// The camera's session with the relay server: login, the records it receives, the live
// picture and keep-alives it sends, and the logout.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frames/frame_slot.h"
#include "link/host_lookup.h"
#include "link/picture_sender.h"
#include "link/relay_channel.h"
#include "link/relay_events.h"
#include "link/relay_transport.h"
#include "link/sender_turns.h"
#include "media/video_encoder.h"
#include "platform/file_handle.h"
#include "protocol/relay_records.h"

// Every pause of the link, so that tests run the same logic in milliseconds.
struct RelayTimings {
    int turnMs = 3000;
    int chunkPauseMs = 1000;
    int loginWaitMs = 1000;
    int readRetryMs = 800;
    int keepAliveLimit = 20;
    int viewerSilenceLimit = 20;
    int reconnectFirstMs = 5000;
    int reconnectMaxMs = 60000;
    // A relay server that accepts but never answers the login, or never reads what the camera
    // sends, must not hold the link (or the send lock) for ever. sendTimeoutMs bounds each
    // whole message (record, chunk with its payload, alarm upload); when it runs out the
    // connection is shut down and the receiver logs in anew.
    int connectTimeoutMs = 10000;
    int loginReplyTimeoutMs = 10000;
    int sendTimeoutMs = 10000;
};

// Test seam for the sender's pauses: called instead of the turn pause and the pause between
// chunks; returns false to end the sender as a stop request would.
enum class RelayPause { Turn, Chunk };
using RelayPauseHook = std::function<bool(RelayPause kind, int ms)>;
// Test seam: called on the sending thread right after a streaming turn took its frame.
using RelayFrameTakenHook = std::function<void()>;

// Threads: RunRelayReceiver and RunRelaySender each run on their own thread; RelayLogout,
// SendAlarmUpload, RequestStop and the readers may be called from any thread. Events are
// reported with no lock of the session held, so a handler may call RelayLogout or
// RequestStop. Owners join both threads after RequestStop before destroying the session.
class RelaySession {
  public:
    RelaySession(std::string host, int port, RelayTimings timings,
                 VideoEncoderFactory encoderFactory, FrameSlot& slot,
                 const RelayTransportSettings& transport = {});
    ~RelaySession();
    RelaySession(const RelaySession&) = delete;
    RelaySession& operator=(const RelaySession&) = delete;

    // Logs in, then acts on the relay server's records. A dropped connection or a failed login
    // is followed by a new login after a back-off. Returns after VersionRefused or once a stop
    // was requested. Events go to events (none when null) from both threads.
    void RunRelayReceiver(const std::string& configuredCid, const std::string& password,
                          RelayEventSink* events);
    // One turn after the other (SenderTurns) until a stop was requested.
    void RunRelaySender();
    // Sends Logout (when the connection is usable) and ends streaming and the logged-in state.
    // No new login follows on this session.
    void RelayLogout();
    // The viewing password of the logins from now on. The login in place logs out, and the
    // receiver logs in again at once on the same relay (one that was waiting to retry tries
    // now). Returns the change's number: PasswordLoggedIn tells when a login carried it.
    uint64_t ChangePassword(const std::string& password);
    // True once a login with the password of change `generation` (or a later one) went
    // through; change 0 is the password RunRelayReceiver was given.
    bool PasswordLoggedIn(uint64_t generation) const {
        return loginGeneration_.load() >= generation && everLoggedIn_.load();
    }
    // Wakes every wait, shuts the connection down; both loops return soon after.
    void RequestStop();
    bool StopRequested() const { return stopRequested_.load(); }

    // False when not logged in or nothing could be written; true once the whole upload went
    // out.
    // Both pictures are read first; when either cannot be read or holds more than 32768
    // bytes, the upload goes out without pictures. Pictures are sent only when both paths
    // are given.
    bool SendAlarmUpload(const std::string& mailbox, const std::string* firstPicture,
                         const std::string* secondPicture);

    bool LoggedIn() const { return loggedIn_.load(); }
    bool Streaming() const;
    std::string CidText() const;
    // How this session reaches the relay, and the address of the open connection (none
    // between connections): a further connection to the same relay uses both.
    std::shared_ptr<const RelayTransport> Transport() const { return transport_; }
    std::optional<in_addr> ConnectedAddress() const;

    void SetPauseHook(RelayPauseHook hook) { pauseHook_ = std::move(hook); }
    void SetFrameTakenHook(RelayFrameTakenHook hook) { frameTakenHook_ = std::move(hook); }
    // Replace the host-name lookup; set before the threads run.
    void SetHostResolver(HostResolver resolver) {
        hostResolver_ = ResolverOfAll(std::move(resolver));
    }
    void SetHostAddressResolver(HostAddressResolver resolver) {
        hostResolver_ = std::move(resolver);
    }
    // Where the diagnostic lines go (stdout and stderr unless set; null: not written); set
    // before the threads run.
    void SetDiagnosticOutput(FILE* out, FILE* err) {
        diagnosticOut_ = out;
        diagnosticErr_ = err;
    }

  private:
    // Untrusted: the relay's certificate did not pass (or could not be checked): nothing was
    // sent to it.
    enum class LoginOutcome { LoggedIn, Refused, Failed, Untrusted };
    enum class RoundEnd { Again, Stopped, VersionRefused };
    enum class ReceiveEnd { Stopped, Dropped, Relogin };
    // A round offers each address of the host name a login, in the resolver's order, from
    // the one after the address used last; a link that drops goes on to the next address.
    static constexpr size_t kMaxAddressesARound = 16;

    // One lookup and its round of logins; delayMs goes back to the first back-off after a
    // login.
    RoundEnd LoginRound(std::string& loginCid, int& delayMs);
    // On failure `why` says what happened, for the log ("Connection refused", ...).
    // generation: the password change the login carried.
    LoginOutcome ConnectAndLogin(const in_addr& address, const std::string& loginCid, int32_t& cid,
                                 uint64_t& generation, std::string& why);
    uint64_t PasswordGeneration() const;
    bool OpenConnection(const in_addr& address, std::string& why, ConnectFailure& failure);
    ReceiveEnd ReceiveRecords(const in_addr& address);
    void HandleRecord(const RelayMessage& message);
    void HandleDrop(const in_addr& address, const std::string& why);
    // "host:port", and the address when the host is a name; for the log.
    std::string Where(const in_addr* address) const;
    // The log tells each change of the link's state once, not every retry.
    void LogLoginFailure(const in_addr* address, const std::string& why);
    void LogLoggedIn(const in_addr& address, int32_t cid);
    void CloseConnection();
    void Report(RelayEventCode code, int32_t value = 0);
    // One diagnostic line on diagnosticOut_, when there is one.
    void Diagnose(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Waits ms or until a stop request; false on a stop request.
    bool Wait(int ms);
    // The same, ended early by a change of the password as well.
    bool WaitUnlessRelogin(int ms);
    bool Pause(RelayPause kind, int ms);

    // Send-lock holders only.
    bool SendLocked(const uint8_t* bytes, size_t length);
    bool SendRecordLocked(const RelayMessage& message);
    bool SendRecord(const RelayMessage& message);

    // The sender's turns and what the receiver tells them, under turnsLock_.
    SenderTurns::Turn NextTurn();
    template <typename Change>
    void ChangeTurns(Change change);
    int32_t ViewerSocketID() const;
    int ViewerSilence() const;
    // The sending thread's work of one turn.
    void SendCameraKeepAlive();
    void SendLatestPicture();
    void EndSilentViewer(int32_t socketID);
    // The chunks of one picture on the connection it was begun on.
    class PictureChunks;

    const std::string host_;
    const int port_;
    const RelayTimings timings_;
    const std::shared_ptr<const RelayTransport> transport_;
    FrameSlot& slot_;

    // Guards writes on the connection and every change of channel, connectedAddress,
    // sendAllowed, connectionGeneration and cidText. Taken before socketLock.
    mutable std::mutex sendLock_;
    // Guards the connection against a concurrent close while RequestStop shuts it down.
    std::mutex socketLock_;
    std::unique_ptr<RelayChannel> channel_;
    std::optional<in_addr> connectedAddress_;
    bool sendAllowed_ = false;  // logged-in exchange done on an open connection, no Logout yet
    uint64_t connectionGeneration_ = 0;
    std::string cidText_;

    std::atomic<bool> loggedIn_{false};
    std::atomic<bool> loggedOut_{false};

    // The viewing password the next login carries, and how often it was changed.
    mutable std::mutex credentialsLock_;
    std::string password_;
    uint64_t passwordGeneration_ = 0;
    // Set by ChangePassword, taken by the receiver when it begins a login.
    std::atomic<bool> reloginWanted_{false};
    // The password change that the last login that went through carried.
    std::atomic<uint64_t> loginGeneration_{0};
    std::atomic<bool> everLoggedIn_{false};

    mutable std::mutex turnsLock_;  // taken last, held for no call out
    SenderTurns turns_;
    PictureSender picture_;

    std::atomic<bool> stopRequested_{false};
    std::mutex waitLock_;
    std::condition_variable waitSignal_;
    UniqueFd stopEvent_;  // eventfd, readable once a stop was requested

    // Set by the receiving thread, read by both.
    std::atomic<RelayEventSink*> events_{nullptr};
    RelayPauseHook pauseHook_;
    RelayFrameTakenHook frameTakenHook_;
    HostAddressResolver hostResolver_ = ResolveIpv4Addresses;
    FILE* diagnosticOut_ = stdout;
    FILE* diagnosticErr_ = stderr;
    // Receiving thread only: the address tried last, and the failures logged since the last
    // login (where and why).
    std::optional<in_addr> lastAddress_;
    std::vector<std::string> loggedFailures_;
};
