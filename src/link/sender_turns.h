// What the link's sending thread does each turn.
#pragma once

#include <cstdint>

// Decides each turn of the sender from what the relay said about the viewer: while nobody
// watches, a keep-alive for the relay every keepAliveLimit turns; while a viewer watches, a
// picture every turn, until he has been silent (no PLAYERKEEPLIVE) for viewerSilenceLimit
// turns. No socket, clock or lock: the session feeds it and keeps it under its own lock.
class SenderTurns {
  public:
    enum class Action {
        Rest,             // nothing to send
        CameraKeepAlive,  // CameraKeepAlive with the camera's CID
        Picture,          // the latest frame, encoded, to the viewer
        ViewerTimedOut,   // PlayerTimeout to the silent viewer; the next turn follows at once
    };
    struct Turn {
        Action action = Action::Rest;
        int32_t socketID = 0;  // the viewer's, for ViewerTimedOut
    };

    SenderTurns(int keepAliveLimit, int viewerSilenceLimit);

    // Both counts start again (a receiver starts); whether a viewer watches is kept.
    void Restart();
    // StartStream: the viewer's relay socket; a silence counted so far goes on.
    void ViewerStarted(int32_t socketID);
    // StopStream, or the connection dropped: nobody watches, both counts start again.
    void ViewerStopped();
    // PLAYERKEEPLIVE: the viewer is still there.
    void ViewerHeard();
    // Logout: nobody watches any more; the counts are left as they are.
    void EndStreaming();

    // The next turn's action, and the counts moved on by that turn.
    Turn Next();

    bool Streaming() const { return streaming_; }
    int32_t ViewerSocketID() const { return viewerSocketID_; }
    // Turns a picture went out since the viewer was last heard.
    int ViewerSilence() const { return viewerSilence_; }

  private:
    const int keepAliveLimit_;
    const int viewerSilenceLimit_;
    bool streaming_ = false;
    int32_t viewerSocketID_ = 0;
    int idleTurns_ = 0;
    int viewerSilence_ = 0;
};
