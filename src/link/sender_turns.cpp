/*
 * Keeps two counters that Next both tests and advances, so how often it is called decides how long
 * each limit lasts.
 */
#include "link/sender_turns.h"

SenderTurns::SenderTurns(int keepAliveLimit, int viewerSilenceLimit)
    : keepAliveLimit_(keepAliveLimit), viewerSilenceLimit_(viewerSilenceLimit) {}

void SenderTurns::Restart() {
    idleTurns_ = 0;
    viewerSilence_ = 0;
}

void SenderTurns::ViewerStarted(int32_t socketID) {
    viewerSocketID_ = socketID;
    streaming_ = true;
}

void SenderTurns::ViewerStopped() {
    streaming_ = false;
    Restart();
}

void SenderTurns::ViewerHeard() {
    viewerSilence_ = 0;
}

void SenderTurns::EndStreaming() {
    streaming_ = false;
}

SenderTurns::Turn SenderTurns::Next() {
    if (streaming_) {
        // ViewerStopped leaves viewerSocketID_ alone, so the return can still name the silent
        // viewer.
        if (viewerSilence_ >= viewerSilenceLimit_) {
            ViewerStopped();
            return {Action::ViewerTimedOut, viewerSocketID_};
        }
        ++viewerSilence_;
        return {Action::Picture, viewerSocketID_};
    }
    Action action = Action::Rest;
    // With a limit of 3 after Restart, calls 1 to 3 rest and call 4 sends; the count then leaves
    // at 1, so call 7 is next.
    if (idleTurns_ >= keepAliveLimit_) {
        action = Action::CameraKeepAlive;
        idleTurns_ = 0;
    }
    ++idleTurns_;
    return {action, 0};
}
