// What the relay link reports to the window: the events and the interface they arrive through.
#pragma once

#include <cstdint>

enum class RelayEventCode : int32_t {
    LoggedIn = 0,
    LoginFailed = 1,
    ViewerStarted = 2,
    ViewerStopped = 3,
    ShutdownOrdered = 4,
    VersionRefused = 5,
    // The relay's certificate did not pass its check (TLS): no password was sent. Reported
    // instead of LoginFailed when a round of logins ends so.
    CertificateRefused = 6,
};

// value is the CID for LoggedIn, 0 otherwise.
struct RelayEvent {
    RelayEventCode code = RelayEventCode::LoginFailed;
    int32_t value = 0;
};

// Where a session reports its events: on a relay thread, with no lock of the session held, so
// an implementation may call RelayLogout or RequestStop (and may wait for another thread).
class RelayEventSink {
  public:
    virtual ~RelayEventSink() = default;
    virtual void OnRelayEvent(const RelayEvent& event) = 0;
};
