// Many simulated cameras on one thread, speaking the camera's side of the wire with its
// timings: a login, a turn every 3 s, a keep-alive every 20 idle turns, and while streaming a
// picture a turn, sent in chunks of 1024 bytes one second apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct CrowdSettings {
    int port = 0;
    int cameras = 1000;
    int firstCid = 100000;  // camera i logs in with CID firstCid + i
    int camerasPerAddress = 16;
    int turnMs = 3000;
    int chunkPauseMs = 1000;
    int keepAliveTurns = 20;
    int viewerSilenceTurns = 20;
    size_t keyframeBytes = 4000;
    size_t pictureBytes = 1500;
    int pictureGroup = 50;  // a keyframe every 50 pictures, as the camera's encoder does
};

struct CrowdCounts {
    int loggedIn = 0;
    long keepAlivesSent = 0;
    long picturesSent = 0;
    long startStreams = 0;
    long playerKeepAlives = 0;
    long playerTimeouts = 0;
    int closedByRelay = 0;
};

// Runs until `until`; returns what happened.
CrowdCounts RunCameraCrowd(const CrowdSettings& settings,
                           std::chrono::steady_clock::time_point until, int reportFd);
