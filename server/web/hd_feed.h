// The HD live pictures of the web viewer. One feed per camera that a browser watches in HD: it is
// the camera's one viewer at the HD hub, so the camera sends HD while the feed exists. Each
// access unit goes on as the camera sent it, framed once and shared by every browser that
// decodes it itself; for browsers without a decoder of their own the feed makes JPEGs of it (at
// most a few a second) with one decoder, which exists only while such a browser watches.
//
// The message a browser gets, one per frame:
//   byte 0      kind (LiveFrame::Kind: HdKeyframe, Hd, or HdJpeg)
//   bytes 1-8   when the relay had it, ms since 1970, big-endian
//   bytes 9-16  when the camera captured it, us since 1970, big-endian
//   the rest    the access unit (Annex B), or the JPEG file
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/relay_counters.h"
#include "hub/hub.h"
#include "web/hd_live_options.h"
#include "web/live_feed.h"

inline constexpr size_t kHdFrameHeaderBytes = 17;

class HdFeed;

class HdFeeds {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    HdFeeds(boost::asio::io_context& io, HubViewerSide& hdHub, const HdLiveLimits& limits,
            RelayCounters& counters, Clock nowMs);
    ~HdFeeds();
    HdFeeds(const HdFeeds&) = delete;
    HdFeeds& operator=(const HdFeeds&) = delete;

    // The viewer is told whether the camera offers HD (OnHdState) and gets its frames from the
    // last keyframe on; jpeg: JPEGs instead of the access units. The membership's chooseH264
    // switches between the two.
    LiveMembership Join(int32_t cid, const std::shared_ptr<LiveViewer>& viewer, bool jpeg);
    size_t FeedCount() const;
    // Cameras whose HD frames are decoded now (for browsers that get JPEGs).
    size_t DecoderCount() const;
    void CloseAll();

  private:
    void Leave(int32_t cid, const std::shared_ptr<HdFeed>& feed, LiveViewer* viewer);

    boost::asio::io_context& io_;
    HubViewerSide& hub_;
    const HdLiveLimits limits_;
    RelayCounters& counters_;
    Clock nowMs_;
    mutable std::mutex lock_;
    struct Entry {
        std::shared_ptr<HdFeed> feed;
        size_t viewers = 0;
    };
    std::unordered_map<int32_t, Entry> feeds_;
};

// The message of one HD frame (see above).
LiveFrame MakeHdFrame(LiveFrame::Kind kind, int64_t atMs, int64_t captureUs,
                      const std::vector<uint8_t>& payload);
