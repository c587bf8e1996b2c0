#pragma once

#include <string>
#include <thread>

#include "link/relay_session.h"

// Owns one session and its two threads.
class RelayLink {
  public:
    RelayLink(std::string host, int port, RelayTimings timings, VideoEncoderFactory encoderFactory,
              FrameSlot& slot, const RelayTransportSettings& transport = {});
    ~RelayLink();
    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    // Starts both threads once; false when already started. events (may be null) must outlive
    // Stop.
    bool Start(const std::string& configuredCid, const std::string& password,
               RelayEventSink* events);
    // Logout (when the connection is usable), stop request, join both threads. Idempotent. Must not
    // be called on a relay thread itself; an event handler that stops the link must let the
    // reporting thread return (its callback waits for the UI or for StopRequested()).
    void Stop();

    RelaySession& Session() { return session_; }
    const RelaySession& Session() const { return session_; }

  private:
    RelaySession session_;
    std::thread receiveThread_;
    std::thread sendThread_;
    bool started_ = false;
};
