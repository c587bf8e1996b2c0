// What the hub may ask of one logged-in camera connection. Every call may come from any
// thread and returns at once: the connection does the writing on its own strand.
#pragma once

#include <cstdint>
#include <string>

class CameraLink {
  public:
    virtual ~CameraLink() = default;
    virtual void SendStartStream(int32_t socketID, const std::string& from) = 0;
    virtual void SendStopStream(const std::string& from) = 0;
    virtual void SendPlayerKeepAlive() = 0;
    virtual void SendRemoteShutdown() = 0;
    // A viewer joined a running stream with nothing held to start from: a keyframe soon
    // helps. The slow sequence has no such order.
    virtual void RequestKeyframe() {}
    // Closes the connection (another login took its CID, or the server stops).
    virtual void Close(const std::string& why) = 0;
    // The peer's address and port, for the log.
    virtual std::string Peer() const = 0;
};
