// The live pictures of the web viewer. One feed per watched camera: it is the camera's one
// viewer at the hub, decodes its H.264 with one decoder, encodes each picture as a JPEG once,
// and hands the same bytes to every browser that watches it (or the H.264 itself to those
// that decode it). The feed, and with it the decoder, exists from the first browser of a
// camera to the last.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/hub.h"
#include "store/alarm_store.h"

// One message for the browser's WebSocket, shared by all that get it:
//   byte 0     kind (LiveFrame::Kind)
//   bytes 1-8  when the relay had the picture, ms since 1970, big-endian
//   the rest   the JPEG file or the H.264 access unit (Annex B); HD frames have the capture
//              time first (hd_feed.h)
struct LiveFrame {
    enum Kind : uint8_t {
        Jpeg = 1,
        H264Keyframe = 2,
        H264 = 3,
        HdKeyframe = 4,
        Hd = 5,
        HdJpeg = 6
    };
    Kind kind = Jpeg;
    int64_t atMs = 0;
    std::shared_ptr<const std::vector<uint8_t>> message;
};

// A browser that watches. Called on the feed's strand: post the work, never block.
class LiveViewer {
  public:
    virtual ~LiveViewer() = default;
    virtual void OnLiveFrame(const LiveFrame& frame) = 0;
    virtual void OnCameraState(bool online) = 0;
    virtual void OnAlarmStored(const AlarmEntry& alarm) = 0;
    // Whether the camera sends HD now (to a viewer that watches in HD).
    virtual void OnHdState(bool) {}
};

class LiveFeed;

// A browser's place at a feed; leaves when reset or destroyed.
class LiveMembership {
  public:
    LiveMembership() = default;
    LiveMembership(std::function<void()> leave) : leaveFeed_(std::move(leave)) {}
    LiveMembership(LiveMembership&& other) noexcept
        : chooseH264(std::exchange(other.chooseH264, nullptr)),
          leaveFeed_(std::exchange(other.leaveFeed_, nullptr)) {}
    LiveMembership& operator=(LiveMembership&& other) noexcept {
        Reset();
        leaveFeed_ = std::exchange(other.leaveFeed_, nullptr);
        chooseH264 = std::exchange(other.chooseH264, nullptr);
        return *this;
    }
    ~LiveMembership() { Reset(); }
    void Reset() {
        chooseH264 = nullptr;
        if (leaveFeed_) {
            std::exchange(leaveFeed_, nullptr)();
        }
    }
    // The browser wants H.264 (true) or JPEGs; it gets the pictures from the last keyframe.
    std::function<void(bool)> chooseH264;

  private:
    std::function<void()> leaveFeed_;
};

class LiveFeeds {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    LiveFeeds(boost::asio::io_context& io, HubViewerSide& hub, int jpegQuality, Clock nowMs);
    ~LiveFeeds();
    LiveFeeds(const LiveFeeds&) = delete;
    LiveFeeds& operator=(const LiveFeeds&) = delete;

    // The viewer gets the camera's state, the latest picture, and every picture after it.
    LiveMembership Join(int32_t cid, const std::shared_ptr<LiveViewer>& viewer);
    void AlarmStored(const AlarmEntry& alarm);
    // Feeds (and so decoders) open now.
    size_t FeedCount() const;
    // Every feed leaves the hub (the server stops).
    void CloseAll();

  private:
    void Leave(int32_t cid, const std::shared_ptr<LiveFeed>& feed, LiveViewer* viewer);

    boost::asio::io_context& io_;
    HubViewerSide& hub_;
    const int jpegQuality_;
    Clock nowMs_;
    mutable std::mutex lock_;
    struct Entry {
        std::shared_ptr<LiveFeed> feed;
        size_t viewers = 0;
    };
    std::unordered_map<int32_t, Entry> feeds_;
};
