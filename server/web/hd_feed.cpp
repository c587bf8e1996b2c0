/*
 * Carries a camera's HD access units from the hub to browsers, as framed messages or as JPEGs from
 * an HdJpegMaker. HdFeeds counts the viewers of each camera's HdFeed: the first Join subscribes
 * the feed to the hub, the last Leave unsubscribes it. OnPicture puts pictures in a queue, and
 * Drain empties it on the feed's strand, where Take frames, keeps and sends them. Joins, switches,
 * hub state and finished JPEGs are posted to the same strand, which is why the members and the
 * maker need no lock.
 */
#include "web/hd_feed.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <map>

#include "common/log_text.h"
#include "hub/hub_viewers.h"
#include "web/hd_frame_queue.h"
#include "web/hd_jpeg_maker.h"

namespace asio = boost::asio;

namespace {

constexpr char kArea[] = "live";

void PutBig(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        // The highest byte goes first: 0x0102 becomes six zero bytes, then 01 and 02.
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
}

}  // namespace

LiveFrame MakeHdFrame(LiveFrame::Kind kind, int64_t atMs, int64_t captureUs,
                      const std::vector<uint8_t>& payload) {
    // Allocated once at full size: a payload of 1000 bytes gives 1017, with the payload from index
    // 17. Viewers then share this buffer through the pointer.
    auto message = std::make_shared<std::vector<uint8_t>>(kHdFrameHeaderBytes + payload.size());
    (*message)[0] = kind;
    PutBig(message->data() + 1, static_cast<uint64_t>(atMs));
    PutBig(message->data() + 9, static_cast<uint64_t>(captureUs));
    std::copy(payload.begin(), payload.end(), message->begin() + kHdFrameHeaderBytes);
    return LiveFrame{kind, atMs, std::move(message)};
}

// Everything but the two ViewerSink calls and the maker's results runs on the feed's strand.
class HdFeed : public ViewerSink, public std::enable_shared_from_this<HdFeed> {
  public:
    HdFeed(asio::io_context& io, int32_t cid, const HdLiveLimits& limits, RelayCounters& counters,
           std::function<int64_t()> nowMs)
        : io_(io),
          strand_(asio::make_strand(io)),
          cid_(cid),
          limits_(limits),
          counters_(counters),
          nowMs_(std::move(nowMs)),
          pending_(static_cast<size_t>(limits.waitingFrames), limits.waitingBytes) {}

    // Uses shared_from_this, so it cannot move into the constructor: the feed must already be
    // owned by a shared_ptr.
    void Subscribe(HubViewerSide& hub) {
        subscription_ =
            ViewerSubscription(hub, hub.Subscribe(cid_, shared_from_this(), "web viewer (HD)"));
    }
    void Unsubscribe() {
        subscription_.Reset();
        // Posted because the strand owns these members. Pictures still queued when this has run
        // meet an empty members_ in Take and are dropped there.
        asio::post(strand_, [self = shared_from_this()] {
            self->members_.clear();
            self->held_.Clear();
            self->StopMaker();
        });
    }

    // Called with the hub's lock held. What waits for the strand is bounded: a camera faster
    // than the relay loses frames up to a keyframe, never the relay's memory.
    void OnPicture(const Picture& picture) override {
        uint64_t dropped = 0;
        bool schedule = false;
        {
            std::lock_guard guard(pendingLock_);
            pending_.Push(picture, dropped);
            // Tested and set under the lock that Drain holds when it clears draining_. So a
            // picture is either seen by the running Drain or gets a new one posted; it cannot be
            // left lying, and two drains never run at once.
            schedule = !draining_ && !pending_.Empty();
            draining_ = draining_ || schedule;
        }
        counters_.hdFramesDropped += dropped;
        if (schedule) {
            asio::post(strand_, [self = shared_from_this()] { self->Drain(); });
        }
    }
    void OnCameraOnline(int32_t, bool offered) override {
        asio::post(strand_, [self = shared_from_this(), offered] { self->SetOffered(offered); });
    }

    void Add(const std::shared_ptr<LiveViewer>& viewer, bool jpeg) {
        asio::post(strand_, [self = shared_from_this(), viewer, jpeg] {
            // The raw pointer is only a key, and the value is weak, so a membership does not keep
            // the viewer alive. The viewer learns the HD state before it gets its first frame.
            self->members_[viewer.get()] = {viewer, jpeg};
            viewer->OnHdState(self->offered_);
            self->Start(*viewer, jpeg);
        });
    }
    void Remove(LiveViewer* viewer) {
        // Goes through the strand like Add, so a removal requested after a join also runs after
        // it. The pointer is only compared, never followed, as the viewer may be gone by then.
        asio::post(strand_, [self = shared_from_this(), viewer] {
            self->members_.erase(viewer);
            self->StopMakerIfUnused();
        });
    }
    void Choose(LiveViewer* viewer, bool h264) {
        asio::post(strand_, [self = shared_from_this(), viewer, h264] {
            auto found = self->members_.find(viewer);
            // Nothing to do for a viewer that has left or already gets this form: jpeg true and
            // h264 false compare equal.
            if (found == self->members_.end() || found->second.jpeg == !h264) {
                return;
            }
            found->second.jpeg = !h264;
            // Start replays the held frames, so a browser that switches to H.264 can decode
            // without waiting for the next keyframe. If it was the last one on JPEGs, the maker
            // stops below.
            if (auto target = found->second.viewer.lock()) {
                self->Start(*target, !h264);
            }
            self->StopMakerIfUnused();
        });
    }
    bool Decoding() const { return decoding_.load(); }

  private:
    struct Member {
        std::weak_ptr<LiveViewer> viewer;
        bool jpeg = false;
    };
    // Both forms are kept: the picture for the maker's decoder, the framed message for browsers
    // that decode themselves.
    struct Held {
        Picture picture;
        LiveFrame frame;
    };

    // A browser that begins: the frames from the last keyframe on, or the latest JPEG.
    void Start(LiveViewer& viewer, bool jpeg) {
        if (!jpeg) {
            for (const Held& held : held_.Items()) {
                viewer.OnLiveFrame(held.frame);
            }
            return;
        }
        if (latestJpeg_.message) {
            viewer.OnLiveFrame(latestJpeg_);
        } else if (offered_) {
            // Returns at once if a maker is already running but has no JPEG yet; the viewer then
            // gets the first one through Made.
            StartMaker();
        }
    }

    void StartMaker() {
        if (maker_) {
            return;
        }
        // The feed owns the maker and the maker owns this callback, so a strong pointer here would
        // be a cycle that keeps both alive.
        std::weak_ptr<HdFeed> weak = weak_from_this();
        maker_ = std::make_shared<HdJpegMaker>(
            io_, limits_, counters_,
            [weak](const std::shared_ptr<const std::vector<uint8_t>>& jpeg, int64_t captureUs) {
                if (auto self = weak.lock()) {
                    asio::post(self->strand_,
                               [self, jpeg, captureUs] { self->Made(*jpeg, captureUs); });
                }
            });
        // Mirrors maker_ for DecoderCount, which asks from outside the strand and so must not
        // touch maker_ itself.
        decoding_ = true;
        Log(LogLevel::Info, kArea, "CID %d: HD frames decoded for a browser that takes JPEGs",
            cid_);
        // It starts from the held keyframe, so the first JPEG comes at once.
        for (const Held& held : held_.Items()) {
            maker_->Push(held.picture);
        }
    }
    void StopMaker() {
        if (maker_) {
            maker_->Stop();
            maker_.reset();
            decoding_ = false;
            // Start takes a stored JPEG as the sign that none need be made. Left in place, it
            // would give the next JPEG browser an old picture and no running maker.
            latestJpeg_ = LiveFrame{};
            Log(LogLevel::Info, kArea, "CID %d: the HD decoder is released", cid_);
        }
    }
    void StopMakerIfUnused() {
        for (const auto& [key, member] : members_) {
            if (member.jpeg) {
                return;
            }
        }
        StopMaker();
    }

    void SetOffered(bool offered) {
        offered_ = offered;
        if (!offered) {
            // The camera's next HD stream begins with a keyframe of its own.
            held_.Clear();
            StopMaker();
        }
        // The maker was stopped when HD went away, so it is started again here if a viewer still
        // alive wants JPEGs.
        bool jpegWanted = false;
        for (auto& [key, member] : members_) {
            if (auto viewer = member.viewer.lock()) {
                viewer->OnHdState(offered);
                jpegWanted = jpegWanted || member.jpeg;
            }
        }
        if (offered && jpegWanted) {
            StartMaker();
        }
    }

    void Drain() {
        for (;;) {
            Picture picture;
            {
                // The lock covers only the taking, not the sending in Take, because OnPicture
                // waits for it while holding the hub's lock. The empty test and the clearing of
                // draining_ must stay in one locked section.
                std::lock_guard guard(pendingLock_);
                if (pending_.Empty()) {
                    draining_ = false;
                    return;
                }
                picture = pending_.TakeFirst();
            }
            Take(picture);
        }
    }

    void Take(const Picture& picture) {
        if (!picture.accessUnit || members_.empty()) {
            return;
        }
        const LiveFrame frame =
            MakeHdFrame(picture.keyframe ? LiveFrame::HdKeyframe : LiveFrame::Hd, nowMs_(),
                        picture.captureUs, *picture.accessUnit);
        // Kept even while all members get JPEGs, since Start and StartMaker replay these frames
        // later. The size counted includes the 17 header bytes.
        held_.Keep(Held{picture, frame}, picture.keyframe, frame.message->size(),
                   limits_.heldLimitBytes);
        for (auto& [key, member] : members_) {
            if (member.jpeg) {
                continue;
            }
            if (auto viewer = member.viewer.lock()) {
                viewer->OnLiveFrame(frame);
            }
        }
        // The maker gets the picture as it came, without the message header.
        if (maker_) {
            maker_->Push(picture);
        }
    }

    void Made(const std::vector<uint8_t>& jpeg, int64_t captureUs) {
        if (!maker_) {
            return;  // made before the last such browser left
        }
        // Stored for browsers that join between two JPEGs. The first time is when the JPEG reached
        // the strand, the second is still the capture time of its picture.
        latestJpeg_ = MakeHdFrame(LiveFrame::HdJpeg, nowMs_(), captureUs, jpeg);
        for (auto& [key, member] : members_) {
            if (!member.jpeg) {
                continue;
            }
            if (auto viewer = member.viewer.lock()) {
                viewer->OnLiveFrame(latestJpeg_);
            }
        }
    }

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    const int32_t cid_;
    const HdLiveLimits limits_;
    RelayCounters& counters_;
    std::function<int64_t()> nowMs_;
    ViewerSubscription subscription_;

    // Guards pending_ and draining_ only; the state below them belongs to the strand, apart from
    // the atomic decoding_.
    std::mutex pendingLock_;
    HdFrameQueue pending_;
    bool draining_ = false;

    std::map<LiveViewer*, Member> members_;
    // Stays false until the hub reports through OnCameraOnline; a browser that joined before is
    // told again then.
    bool offered_ = false;
    HeldPictures<Held> held_;
    std::shared_ptr<HdJpegMaker> maker_;
    std::atomic<bool> decoding_{false};
    LiveFrame latestJpeg_;
};

HdFeeds::HdFeeds(asio::io_context& io, HubViewerSide& hdHub, const HdLiveLimits& limits,
                 RelayCounters& counters, Clock nowMs)
    : io_(io), hub_(hdHub), limits_(limits), counters_(counters), nowMs_(std::move(nowMs)) {}

HdFeeds::~HdFeeds() {
    CloseAll();
}

LiveMembership HdFeeds::Join(int32_t cid, const std::shared_ptr<LiveViewer>& viewer, bool jpeg) {
    std::shared_ptr<HdFeed> feed;
    {
        // As for LiveFeeds: this lock, then the hub's, never the other way round.
        std::lock_guard guard(lock_);
        // Looking up, creating and subscribing happen under one lock, so two browsers that arrive
        // together share one feed and one subscription.
        Entry& entry = feeds_[cid];
        if (!entry.feed) {
            entry.feed = std::make_shared<HdFeed>(io_, cid, limits_, counters_, nowMs_);
            entry.feed->Subscribe(hub_);
            Log(LogLevel::Info, kArea, "CID %d: the first browser watches in HD", cid);
        }
        ++entry.viewers;
        feed = entry.feed;
    }
    feed->Add(viewer, jpeg);
    LiveViewer* key = viewer.get();
    // Captures this, so HdFeeds must outlive its memberships. The feed is captured as well, to
    // tell it later from a successor for the same camera.
    LiveMembership membership([this, cid, feed, key] { Leave(cid, feed, key); });
    membership.chooseH264 = [feed, key](bool h264) { feed->Choose(key, h264); };
    return membership;
}

void HdFeeds::Leave(int32_t cid, const std::shared_ptr<HdFeed>& feed, LiveViewer* viewer) {
    feed->Remove(viewer);
    std::lock_guard guard(lock_);
    auto found = feeds_.find(cid);
    // After CloseAll a new feed may exist for the same camera. Without comparing the feeds, an old
    // membership would lower the new feed's count and could end it under its viewers.
    if (found == feeds_.end() || found->second.feed != feed) {
        return;
    }
    // With two viewers the first to leave brings the count to 1 and the feed goes on; the second
    // brings it to 0 and ends the subscription.
    if (--found->second.viewers == 0) {
        feed->Unsubscribe();
        feeds_.erase(found);
        Log(LogLevel::Info, kArea, "CID %d: the last HD browser left", cid);
    }
}

size_t HdFeeds::FeedCount() const {
    std::lock_guard guard(lock_);
    return feeds_.size();
}

size_t HdFeeds::DecoderCount() const {
    std::lock_guard guard(lock_);
    size_t count = 0;
    for (const auto& [cid, entry] : feeds_) {
        // Starting and stopping happen on the strands, so the count can lag a little behind a join
        // or leave.
        count += entry.feed->Decoding() ? 1 : 0;
    }
    return count;
}

void HdFeeds::CloseAll() {
    std::lock_guard guard(lock_);
    for (auto& [cid, entry] : feeds_) {
        entry.feed->Unsubscribe();
    }
    // Memberships still out there keep their feed object alive; their Leave finds no entry and
    // stops after the removal.
    feeds_.clear();
}
