// A camera's HD connection as the relay sees it, spoken by hand on a loopback socket (HdHello
// with the login's ticket, HdVideo and HdAlarmPicture as a test wants them), and a camera that
// plays a canned clip on it in real time, as the camera program's HD sender is to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera_client.h"
#include "hd_pictures.h"
#include "protocol/hd_records.h"

class HdCameraClient : public CameraClient {
  public:
    explicit HdCameraClient(int port, int receiveBufferBytes = 0)
        : CameraClient(port, receiveBufferBytes) {}

    bool SendHello(const std::string& ticket, int width = 640, int height = 480,
                   int32_t version = kHdVersion);
    bool SendVideo(const HdAccessUnit& unit, uint32_t sequence, int64_t captureUs, int width = 640,
                   int height = 480);
    bool SendAlarmPicture(HdAlarmMoment moment, int32_t alarmNumber, int64_t alarmUs,
                          const std::vector<uint8_t>& jpeg);
    // Reads records until one of the type comes; nothing when none came in timeoutMs.
    std::optional<RelayMessage> ReadUntil(RelayMessageType type, int timeoutMs = 5000);
};

// Microseconds since 1970 now: a frame's capture time.
int64_t WallClockUs();

// A camera with HD: logs in (a new CID, or the one given), attaches its HD connection with the
// offer's ticket, and then, on a thread of its own, plays the clip at `fps` frames a second while
// the relay asks for HD (HdStart to HdStop), each frame with the time it is sent as its capture
// time; HdKeyframe makes the next frame the clip's keyframe. On the login connection it sends
// the slow sequence while asked to (a picture every 3 s), and keep-alives.
class HdCameraPlayer {
  public:
    HdCameraPlayer(int port, std::shared_ptr<const HdClip> clip, int fps,
                   const std::string& cid = "", const std::string& password = "");
    ~HdCameraPlayer();
    HdCameraPlayer(const HdCameraPlayer&) = delete;
    HdCameraPlayer& operator=(const HdCameraPlayer&) = delete;

    // The CID the login got; 0 when the login or the HD hello failed.
    int32_t Cid() const { return cid_; }
    uint64_t FramesSent() const { return framesSent_.load(); }
    bool Streaming() const { return streaming_.load(); }
    // HdKeyframe orders heard.
    uint64_t KeyframesAsked() const { return keyframesAsked_.load(); }
    // An alarm, sent by the player's thread between two frames: both pictures at full size on
    // the HD connection, then the upload with the small ones (176 x 144) on the login's.
    void QueueAlarm(const std::string& mailbox, std::vector<uint8_t> fullBefore,
                    std::vector<uint8_t> fullAfter, std::vector<uint8_t> smallBefore,
                    std::vector<uint8_t> smallAfter);
    uint64_t AlarmsSent() const { return alarmsSent_.load(); }
    void Stop();

  private:
    struct Alarm {
        std::string mailbox;
        std::vector<uint8_t> pictures[4];  // full before, full after, small before, small after
    };
    void Run();
    bool SendAlarm(const Alarm& alarm);

    std::shared_ptr<const HdClip> clip_;
    const int fps_;
    CameraClient login_;
    HdCameraClient hd_;
    int32_t cid_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> streaming_{false};
    std::atomic<uint64_t> framesSent_{0};
    std::atomic<uint64_t> keyframesAsked_{0};
    std::atomic<uint64_t> alarmsSent_{0};
    std::mutex alarmLock_;
    std::vector<Alarm> alarms_;
    int32_t alarmNumber_ = 0;
    std::thread thread_;
};
