// The hub between cameras and their viewers. Cameras report what they send (camera side);
// viewers subscribe to a camera by CID (viewer side). One interface, so that the pictures and
// orders can also travel between machines; LocalHub is the backing for one process.
//
// Pictures are whole H.264 access units, shared by every viewer that gets them. A camera is
// asked for its live picture (StartStream) while at least one viewer watches it, and told to
// stop (StopStream) when the last one leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub/camera_link.h"

struct Picture {
    int32_t cid = 0;
    // True for a picture a decoder can start from (an IDR access unit).
    bool keyframe = false;
    std::shared_ptr<const std::vector<uint8_t>> accessUnit;
    // HD frames: when the camera captured it, microseconds since 1970; 0 in the slow sequence.
    int64_t captureUs = 0;
};

// One viewer. Called with the hub's lock held: post the work elsewhere, never block and never
// call the hub from here.
class ViewerSink {
  public:
    virtual ~ViewerSink() = default;
    virtual void OnPicture(const Picture& picture) = 0;
    // The camera came online or went away; viewers stay subscribed across both.
    virtual void OnCameraOnline(int32_t cid, bool online) = 0;
};

// What camera connections report.
class HubCameraSide {
  public:
    virtual ~HubCameraSide() = default;
    // A camera logged in. A connection that held the CID before is closed (logged with both
    // peers): the camera has reconnected, or someone else logs in with its number.
    virtual void CameraArrived(int32_t cid, std::shared_ptr<CameraLink> link) = 0;
    // The connection ended; ignored when link no longer holds the CID.
    virtual void CameraLeft(int32_t cid, const CameraLink* link) = 0;
    // One assembled picture of the stream with this socketID; pictures of a stream that is no
    // longer asked for are dropped.
    virtual void PictureArrived(int32_t cid, int32_t socketID, Picture picture) = 0;
    // The camera stopped streaming because keep-alives stopped coming.
    virtual void PlayerTimedOut(int32_t cid, int32_t socketID) = 0;
};

using ViewerToken = uint64_t;

// What viewers (in-process sinks, the web viewer's connections) use.
class HubViewerSide {
  public:
    virtual ~HubViewerSide() = default;
    // viewerName is shown to the camera (at most 19 printable characters travel). A held
    // keyframe-based picture set reaches the sink at once.
    virtual ViewerToken Subscribe(int32_t cid, std::shared_ptr<ViewerSink> sink,
                                  const std::string& viewerName) = 0;
    virtual void Unsubscribe(ViewerToken token) = 0;
    virtual bool IsOnline(int32_t cid) const = 0;
    // Sends RemoteShutdown to the camera; false when it is not online.
    virtual bool OrderShutdown(int32_t cid) = 0;
};

class Hub : public HubCameraSide, public HubViewerSide {};

// Unsubscribes when it goes out of scope.
class ViewerSubscription {
  public:
    ViewerSubscription() = default;
    ViewerSubscription(HubViewerSide& viewers, ViewerToken subscribed)
        : hub_(&viewers), token_(subscribed) {}
    ViewerSubscription(ViewerSubscription&& other) noexcept
        : hub_(std::exchange(other.hub_, nullptr)), token_(other.token_) {}
    ViewerSubscription& operator=(ViewerSubscription&& other) noexcept {
        if (this != &other) {
            Reset();
            hub_ = std::exchange(other.hub_, nullptr);
            token_ = other.token_;
        }
        return *this;
    }
    ~ViewerSubscription() { Reset(); }
    void Reset() {
        if (hub_ != nullptr) {
            std::exchange(hub_, nullptr)->Unsubscribe(token_);
        }
    }

  private:
    HubViewerSide* hub_ = nullptr;
    ViewerToken token_ = 0;
};
