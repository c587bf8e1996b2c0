/*
 * Shares one hub subscription and one decoder per camera among the browsers that watch it.
 * LiveFeeds maps each cid to its feed and counts the viewers under its lock: Join creates and
 * subscribes the feed for the first, Leave removes it after the last. A picture from the hub is
 * posted to the feed's strand, where Take wraps the H.264, makes the JPEG and gives each viewer
 * the kind it chose. The viewers, the decoder and the kept frames are touched on that strand alone
 * and so need no lock.
 */
#include "web/live_feed.h"

#include <boost/asio/post.hpp>

#include "common/log_text.h"
#include "media/jpeg_file.h"
#include "web/h264_decoder.h"

namespace asio = boost::asio;

namespace {

constexpr char kArea[] = "live";
// H.264 kept for browsers that switch to it mid-stream: from the last keyframe on.
constexpr size_t kHeldH264Bytes = size_t{512} * 1024;

// The time goes in highest byte first: i = 0 shifts by 56 and i = 7 by 0, so 1000 ms (0x3E8) ends
// in the bytes 3 and 232. The payload is copied, so the message does not depend on the caller's
// buffer.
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
    LiveFeed(asio::io_context& io, int32_t cid, int quality, std::function<int64_t()> clock)
        : strand_(asio::make_strand(io)),
          cid_(cid),
          jpegQuality_(quality),
          nowMs_(std::move(clock)) {}

    // Not part of the constructor, because shared_from_this needs a shared_ptr that already owns
    // the feed.
    void Subscribe(HubViewerSide& hub) {
        subscription_ =
            ViewerSubscription(hub, hub.Subscribe(cid_, shared_from_this(), "web viewer"));
    }
    // The hub is left at once, on the caller's thread; the rest is cleared on the strand, behind
    // the work posted earlier. Memberships may still hold the feed, so the decoder is released
    // here rather than left to the destructor.
    void Unsubscribe() {
        subscription_.Reset();
        asio::post(strand_, [self = shared_from_this()] {
            self->viewers_.clear();
            self->decoder_.reset();
            self->heldH264_.clear();
        });
    }

    // Called with the hub's lock held.
    void OnPicture(const Picture& picture) override {
        // The lambda holds its own copy of the Picture, so it stays valid after the hub's call has
        // returned.
        asio::post(strand_, [self = shared_from_this(), picture] { self->Take(picture); });
    }
    void OnCameraOnline(int32_t, bool isOnline) override {
        asio::post(strand_, [self = shared_from_this(), isOnline] { self->SetOnline(isOnline); });
    }

    // A new viewer starts with JPEGs. State, latest picture and later pictures all come from the
    // strand, so they arrive in that order. latestJpeg_ is kept when the camera goes offline, so a
    // browser that joins then still gets the last picture.
    void Add(const std::shared_ptr<LiveViewer>& viewer) {
        asio::post(strand_, [self = shared_from_this(), viewer] {
            self->viewers_[viewer.get()] = {viewer, false};
            viewer->OnCameraState(self->online_);
            if (self->latestJpeg_.message) {
                viewer->OnLiveFrame(self->latestJpeg_);
            }
        });
    }
    // The pointer is a key here and is not dereferenced, so the viewer may be gone by the time
    // this runs.
    void Remove(LiveViewer* viewer) {
        asio::post(strand_, [self = shared_from_this(), viewer] { self->viewers_.erase(viewer); });
    }
    void ChooseH264(LiveViewer* viewer, bool h264) {
        asio::post(strand_, [self = shared_from_this(), viewer, h264] {
            auto found = self->viewers_.find(viewer);
            // A repeated choice sends nothing again; a viewer that has already left is ignored.
            if (found == self->viewers_.end() || found->second.h264 == h264) {
                return;
            }
            found->second.h264 = h264;
            auto target = found->second.viewer.lock();
            if (!target) {
                return;
            }
            if (h264) {
                // The kept frames go out in stream order and begin with a keyframe, which a
                // decoder needs to start.
                for (const LiveFrame& frame : self->heldH264_) {
                    target->OnLiveFrame(frame);
                }
            } else if (self->latestJpeg_.message) {
                target->OnLiveFrame(self->latestJpeg_);
            }
        });
    }
    void TellAlarm(const AlarmEntry& alarm) {
        asio::post(strand_, [self = shared_from_this(), alarm] {
            for (auto& [key, member] : self->viewers_) {
                if (auto viewer = member.viewer.lock()) {
                    viewer->OnAlarmStored(alarm);
                }
            }
        });
    }

  private:
    // The pointer is weak so that a feed keeps no browser alive; one that has gone is skipped
    // until Remove erases its entry.
    struct Member {
        std::weak_ptr<LiveViewer> viewer;
        bool h264 = false;
    };

    void SetOnline(bool isOnline) {
        online_ = isOnline;
        if (!online_) {
            // The camera's next stream starts afresh with a keyframe.
            if (decoder_) {
                decoder_->Reset();
            }
            heldH264_.clear();
            heldBytes_ = 0;
        }
        for (auto& [key, member] : viewers_) {
            if (auto viewer = member.viewer.lock()) {
                viewer->OnCameraState(online_);
            }
        }
    }

    void Take(const Picture& picture) {
        // Without viewers nothing is wrapped or decoded. This also ends pictures that were posted
        // before Unsubscribe but run after it has cleared the viewers.
        if (!picture.accessUnit || viewers_.empty()) {
            return;
        }
        // The relay's clock, read once, so the H.264 and the JPEG of one picture carry the same
        // time.
        const int64_t at = nowMs_();
        const std::vector<uint8_t>& unit = *picture.accessUnit;
        const LiveFrame h264 =
            MakeFrame(picture.keyframe ? LiveFrame::H264Keyframe : LiveFrame::H264, at, unit.data(),
                      unit.size());
        if (picture.keyframe) {
            heldH264_.clear();
            heldBytes_ = 0;
        }
        // Nothing is kept until a keyframe has opened the list. The limit counts the access units
        // without their 9 header bytes: with 500 KiB held, a unit of 20 KiB is not kept, but still
        // goes to the viewers below.
        if ((picture.keyframe || !heldH264_.empty()) &&
            heldBytes_ + unit.size() <= kHeldH264Bytes) {
            heldH264_.push_back(h264);
            heldBytes_ += unit.size();
        }
        // Stays without a message when no picture comes out or the compression fails; viewers of
        // JPEGs then get nothing for this unit.
        LiveFrame jpeg;
        if (!decoder_) {
            decoder_ = std::make_unique<H264Decoder>();
        }
        // Runs even when every viewer takes H.264: later units build on this one, and latestJpeg_
        // must be ready for a browser that joins or switches.
        if (decoder_->Decode(unit, decoded_) &&
            CompressJpeg(decoded_.rgb.data(), decoded_.width, decoded_.height, jpegQuality_,
                         jpegBytes_)) {
            jpeg = MakeFrame(LiveFrame::Jpeg, at, jpegBytes_.data(), jpegBytes_.size());
            latestJpeg_ = jpeg;
        }
        for (auto& [key, member] : viewers_) {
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

    asio::strand<asio::io_context::executor_type> strand_;
    const int32_t cid_;
    const int jpegQuality_;
    std::function<int64_t()> nowMs_;
    // Not the strand's: it is set and reset by calls that LiveFeeds makes with its lock held.
    ViewerSubscription subscription_;

    std::map<LiveViewer*, Member> viewers_;
    bool online_ = false;
    std::unique_ptr<H264Decoder> decoder_;
    RgbPicture decoded_;
    std::vector<uint8_t> jpegBytes_;
    LiveFrame latestJpeg_;
    std::vector<LiveFrame> heldH264_;
    size_t heldBytes_ = 0;
};

LiveFeeds::LiveFeeds(asio::io_context& io, HubViewerSide& hub, int quality, Clock nowMs)
    : io_(io), hub_(hub), jpegQuality_(quality), nowMs_(std::move(nowMs)) {}

LiveFeeds::~LiveFeeds() {
    CloseAll();
}

LiveMembership LiveFeeds::Join(int32_t cid, const std::shared_ptr<LiveViewer>& viewer) {
    std::shared_ptr<LiveFeed> feed;
    {
        // The hub is called with this lock held; the hub never calls back into it (a feed's
        // sink only posts), so the order is always this lock, then the hub's.
        std::lock_guard guard(lock_);
        Entry& entry = feeds_[cid];
        if (!entry.feed) {
            entry.feed = std::make_shared<LiveFeed>(io_, cid, jpegQuality_, nowMs_);
            entry.feed->Subscribe(hub_);
            Log(LogLevel::Info, kArea, "CID %d: the first browser watches; live pictures decoded",
                cid);
        }
        // Counted before the lock is released, so that another browser leaving meanwhile cannot
        // close the feed before Add.
        ++entry.viewers;
        feed = entry.feed;
    }
    feed->Add(viewer);
    LiveViewer* key = viewer.get();
    // The membership calls back into this object, which must therefore outlive it. It also holds
    // the feed, so that Leave can tell which one was joined.
    LiveMembership membership([this, cid, feed, key] { Leave(cid, feed, key); });
    membership.chooseH264 = [feed, key](bool h264) { feed->ChooseH264(key, h264); };
    return membership;
}

// The feed is compared as well as the cid: after CloseAll a new Join may have opened another feed
// for the same camera, and an old membership must not lower its count.
void LiveFeeds::Leave(int32_t cid, const std::shared_ptr<LiveFeed>& feed, LiveViewer* viewer) {
    feed->Remove(viewer);
    std::lock_guard guard(lock_);
    auto found = feeds_.find(cid);
    if (found == feeds_.end() || found->second.feed != feed) {
        return;
    }
    if (--found->second.viewers == 0) {
        feed->Unsubscribe();
        feeds_.erase(found);
        Log(LogLevel::Info, kArea, "CID %d: the last browser left; the decoder is released", cid);
    }
}

void LiveFeeds::AlarmStored(const AlarmEntry& alarm) {
    std::lock_guard guard(lock_);
    auto found = feeds_.find(alarm.cid);
    if (found != feeds_.end()) {
        // Only posts to the strand, so no browser is called with the lock held.
        found->second.feed->TellAlarm(alarm);
    }
}

size_t LiveFeeds::FeedCount() const {
    std::lock_guard guard(lock_);
    return feeds_.size();
}

// Memberships may still exist afterwards; their Leave finds no matching entry and returns. A
// second call finds an empty map, so the destructor can follow an explicit call.
void LiveFeeds::CloseAll() {
    std::lock_guard guard(lock_);
    for (auto& [cid, entry] : feeds_) {
        entry.feed->Unsubscribe();
    }
    feeds_.clear();
}
