// The server of ostavel-relay: accepts cameras, answers their login, prints what they send
// and keeps the pictures of alarm uploads. One thread serves every camera, so nothing a
// camera does (never reading, a first record that is no Login) may hold the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "protocol/camera_stream.h"
#include "platform/file_handle.h"

struct LocalRelayOptions {
    int port = 18001;  // 0: any free port (tests)
    bool loopbackOnly = false;
    std::string saveDir = ".";
    // Ask every camera for its live picture after the login, keep the stream going with a
    // PLAYERKEEPLIVE every playerKeepAliveMs, and append the video to saveDir/stream_<cid>.h264.
    bool startStream = false;
    int playerKeepAliveMs = 30000;
    // A camera that has not taken a reply within this time is disconnected.
    int sendTimeoutMs = 2000;
};

class LocalRelay {
  public:
    LocalRelay(LocalRelayOptions options, FILE* out);
    LocalRelay(const LocalRelay&) = delete;
    LocalRelay& operator=(const LocalRelay&) = delete;

    // Binds and listens; false (with a line on stderr) when that fails.
    bool Listen();
    int Port() const { return port; }
    // Serves until stopFd (when >= 0) becomes readable.
    void Serve(int stopFd);

  private:
    using Clock = std::chrono::steady_clock;
    struct Camera {
        UniqueFd fd;
        CameraStreamParser parser{false};  // records are printed, then forgotten
        bool loggedIn = false;
        bool streaming = false;
        bool closed = false;
        std::string cid;
        Clock::time_point nextKeepAlive;
    };

    bool Send(Camera& camera, const uint8_t* bytes, size_t length);
    void Close(Camera& camera, const char* why);
    void AnswerLogin(Camera& camera, const RelayMessage& login);
    void Show(Camera& camera, const CameraRecord& record);
    void Receive(Camera& camera, std::vector<uint8_t>& buffer);
    void SendKeepAlives();
    int NextWaitMs() const;

    const LocalRelayOptions options;
    FILE* out;
    UniqueFd listener;
    int port = 0;
    std::vector<std::unique_ptr<Camera>> cameras;
    int32_t nextCid = 1000;
    int uploadNumber = 0;
};
