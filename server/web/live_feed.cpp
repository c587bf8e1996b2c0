#include "web/live_feed.h"

#include <boost/asio/post.hpp>

#include "common/log_text.h"
#include "media/jpeg_file.h"
#include "web/h264_decoder.h"

namespace asio = boost::asio;

namespace {

constexpr char kArea[] = "live";
// H.264 kept for browsers that switch to it mid-stream: from the last keyframe on.
constexpr size_t kHeldH264Bytes = 512 * 1024;

LiveFrame MakeFrame(LiveFrame::Kind kind, int64_t atMs, const uint8_t* payload, size_t size) {
    auto message = std::make_shared<std::vector<uint8_t>>(9 + size);
    (*message)[0] = kind;
    const uint64_t at = static_cast<uint64_t>(atMs);
    for (int i = 0; i < 8; ++i) {
        (*message)[1 + i] = static_cast<uint8_t>(at >> (56 - 8 * i));
    }
    std::copy(payload, payload + size, message->begin() + 9);
    return LiveFrame{kind, atMs, std::move(message)};
}

}  // namespace

// Everything but the two ViewerSink calls runs on the feed's strand.
class LiveFeed : public ViewerSink, public std::enable_shared_from_this<LiveFeed> {
  public:
    LiveFeed(asio::io_context& io, int32_t givenCid, int quality, std::function<int64_t()> clock)
        : strand(asio::make_strand(io)),
          cid(givenCid),
          jpegQuality(quality),
          nowMs(std::move(clock)) {}

    void Subscribe(HubViewerSide& hub) {
        subscription =
            ViewerSubscription(hub, hub.Subscribe(cid, shared_from_this(), "web viewer"));
    }
    void Unsubscribe() {
        subscription.Reset();
        asio::post(strand, [self = shared_from_this()] {
            self->viewers.clear();
            self->decoder.reset();
            self->heldH264.clear();
        });
    }

    // Called with the hub's lock held.
    void OnPicture(const Picture& picture) override {
        asio::post(strand, [self = shared_from_this(), picture] { self->Take(picture); });
    }
    void OnCameraOnline(int32_t, bool isOnline) override {
        asio::post(strand, [self = shared_from_this(), isOnline] { self->SetOnline(isOnline); });
    }

    void Add(const std::shared_ptr<LiveViewer>& viewer) {
        asio::post(strand, [self = shared_from_this(), viewer] {
            self->viewers[viewer.get()] = {viewer, false};
            viewer->OnCameraState(self->online);
            if (self->latestJpeg.message) {
                viewer->OnLiveFrame(self->latestJpeg);
            }
        });
    }
    void Remove(LiveViewer* viewer) {
        asio::post(strand, [self = shared_from_this(), viewer] { self->viewers.erase(viewer); });
    }
    void ChooseH264(LiveViewer* viewer, bool h264) {
        asio::post(strand, [self = shared_from_this(), viewer, h264] {
            auto found = self->viewers.find(viewer);
            if (found == self->viewers.end() || found->second.h264 == h264) {
                return;
            }
            found->second.h264 = h264;
            auto target = found->second.viewer.lock();
            if (!target) {
                return;
            }
            if (h264) {
                for (const LiveFrame& frame : self->heldH264) {
                    target->OnLiveFrame(frame);
                }
            } else if (self->latestJpeg.message) {
                target->OnLiveFrame(self->latestJpeg);
            }
        });
    }
    void TellAlarm(const AlarmEntry& alarm) {
        asio::post(strand, [self = shared_from_this(), alarm] {
            for (auto& [key, member] : self->viewers) {
                if (auto viewer = member.viewer.lock()) {
                    viewer->OnAlarmStored(alarm);
                }
            }
        });
    }

  private:
    struct Member {
        std::weak_ptr<LiveViewer> viewer;
        bool h264 = false;
    };

    void SetOnline(bool isOnline) {
        online = isOnline;
        if (!online) {
            // The camera's next stream starts afresh with a keyframe.
            if (decoder) {
                decoder->Reset();
            }
            heldH264.clear();
            heldBytes = 0;
        }
        for (auto& [key, member] : viewers) {
            if (auto viewer = member.viewer.lock()) {
                viewer->OnCameraState(online);
            }
        }
    }

    void Take(const Picture& picture) {
        if (!picture.accessUnit || viewers.empty()) {
            return;
        }
        const int64_t at = nowMs();
        const std::vector<uint8_t>& unit = *picture.accessUnit;
        const LiveFrame h264 =
            MakeFrame(picture.keyframe ? LiveFrame::H264Keyframe : LiveFrame::H264, at, unit.data(),
                      unit.size());
        if (picture.keyframe) {
            heldH264.clear();
            heldBytes = 0;
        }
        if ((picture.keyframe || !heldH264.empty()) && heldBytes + unit.size() <= kHeldH264Bytes) {
            heldH264.push_back(h264);
            heldBytes += unit.size();
        }
        LiveFrame jpeg;
        if (!decoder) {
            decoder = std::make_unique<H264Decoder>();
        }
        if (decoder->Decode(unit, decoded) &&
            CompressJpeg(decoded.rgb.data(), decoded.width, decoded.height, jpegQuality,
                         jpegBytes)) {
            jpeg = MakeFrame(LiveFrame::Jpeg, at, jpegBytes.data(), jpegBytes.size());
            latestJpeg = jpeg;
        }
        for (auto& [key, member] : viewers) {
            auto viewer = member.viewer.lock();
            if (!viewer) {
                continue;
            }
            if (member.h264) {
                viewer->OnLiveFrame(h264);
            } else if (jpeg.message) {
                viewer->OnLiveFrame(jpeg);
            }
        }
    }

    asio::strand<asio::io_context::executor_type> strand;
    const int32_t cid;
    const int jpegQuality;
    std::function<int64_t()> nowMs;
    ViewerSubscription subscription;

    std::map<LiveViewer*, Member> viewers;
    bool online = false;
    std::unique_ptr<H264Decoder> decoder;
    RgbPicture decoded;
    std::vector<uint8_t> jpegBytes;
    LiveFrame latestJpeg;
    std::vector<LiveFrame> heldH264;
    size_t heldBytes = 0;
};

LiveFeeds::LiveFeeds(asio::io_context& givenIo, HubViewerSide& givenHub, int quality,
                     Clock givenNowMs)
    : io(givenIo), hub(givenHub), jpegQuality(quality), nowMs(std::move(givenNowMs)) {}

LiveFeeds::~LiveFeeds() {
    CloseAll();
}

LiveMembership LiveFeeds::Join(int32_t cid, std::shared_ptr<LiveViewer> viewer) {
    std::shared_ptr<LiveFeed> feed;
    {
        // The hub is called with this lock held; the hub never calls back into it (a feed's
        // sink only posts), so the order is always this lock, then the hub's.
        std::lock_guard guard(lock);
        Entry& entry = feeds[cid];
        if (!entry.feed) {
            entry.feed = std::make_shared<LiveFeed>(io, cid, jpegQuality, nowMs);
            entry.feed->Subscribe(hub);
            Log(LogLevel::Info, kArea, "CID %d: the first browser watches; live pictures decoded",
                cid);
        }
        ++entry.viewers;
        feed = entry.feed;
    }
    feed->Add(viewer);
    LiveViewer* key = viewer.get();
    LiveMembership membership([this, cid, feed, key] { Leave(cid, feed, key); });
    membership.chooseH264 = [feed, key](bool h264) { feed->ChooseH264(key, h264); };
    return membership;
}

void LiveFeeds::Leave(int32_t cid, const std::shared_ptr<LiveFeed>& feed, LiveViewer* viewer) {
    feed->Remove(viewer);
    std::lock_guard guard(lock);
    auto found = feeds.find(cid);
    if (found == feeds.end() || found->second.feed != feed) {
        return;
    }
    if (--found->second.viewers == 0) {
        feed->Unsubscribe();
        feeds.erase(found);
        Log(LogLevel::Info, kArea, "CID %d: the last browser left; the decoder is released", cid);
    }
}

void LiveFeeds::AlarmStored(const AlarmEntry& alarm) {
    std::lock_guard guard(lock);
    auto found = feeds.find(alarm.cid);
    if (found != feeds.end()) {
        found->second.feed->TellAlarm(alarm);
    }
}

size_t LiveFeeds::FeedCount() const {
    std::lock_guard guard(lock);
    return feeds.size();
}

void LiveFeeds::CloseAll() {
    std::lock_guard guard(lock);
    for (auto& [cid, entry] : feeds) {
        entry.feed->Unsubscribe();
    }
    feeds.clear();
}
