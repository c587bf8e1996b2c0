/*
 * Runs one browser's WebSocket from handshake to teardown, with feeds pushing frames and events in
 * and one write at a time going out. Feed callbacks post to the socket's executor, where they
 * become entries in queue_; Enqueue decides what is admitted or dropped, and WriteNext sends the
 * front entry and repeats until the queue is empty. A read stays pending beside it, to receive the
 * page's choice of pictures and to notice the connection's end. Start must come first, on an
 * object already held by a shared_ptr. Errors end in Finish, while CloseWith begins an orderly
 * goodbye.
 */
#include "web/live_socket.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

#include "common/log_text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr char kArea[] = "live";

// Wall-clock time rather than the steady clock used for the queue, because the value leaves the
// process in the hello and a steady time means nothing to a browser.
int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The timers use the socket's executor, so their handlers run where the socket's do. The
// initialisers rely on the declaration order in the class: socket_ and context_ must come before
// the members that read them here.
template <class Stream>
LiveSocket<Stream>::LiveSocket(Stream stream, WebContext& context, ClientInfo client,
                               WebAccess access)
    : socket_(std::move(stream)),
      context_(context),
      client_(std::move(client)),
      access_(std::move(access)),
      readBuffer_(static_cast<size_t>(context_.options.limits.socketMessageLimitBytes)),
      writeDeadline_(socket_.get_executor()),
      sessionCheck_(socket_.get_executor()) {}

template <class Stream>
LiveSocket<Stream>::~LiveSocket() = default;

// Registers and counts the socket before the handshake is over; Finish undoes both, also when the
// handshake fails.
template <class Stream>
void LiveSocket<Stream>::Start(HttpRequest upgrade) {
    context_.connections.Add(this->shared_from_this());
    ++context_.counters.webConnections;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::milliseconds(context_.options.limits.requestLimitMs);
    // A browser that answers no ping within this time is gone.
    timeouts.idle_timeout = std::chrono::milliseconds(context_.options.limits.idleLimitMs);
    // Beast pings once the connection has been silent for half the idle limit: with 60000 ms that
    // is after about 30 s, which leaves the other half for an answer.
    timeouts.keep_alive_pings = true;
    socket_.set_option(timeouts);
    socket_.read_message_max(static_cast<size_t>(context_.options.limits.socketMessageLimitBytes));
    // Must be read before upgrade is moved from below. The decorator takes host and secure by
    // value because it runs later, during the accept.
    const std::string host = SaneHost(upgrade);
    const bool secure = client_.secure;
    socket_.set_option(
        websocket::stream_base::decorator([host, secure](websocket::response_type& response) {
            HttpResponse headers;
            AddSecurityHeaders(headers, host, secure);
            // set replaces a field of the same name, so a header already in the handshake response
            // is not sent twice.
            for (const auto& field : headers) {
                response.set(field.name_string(), field.value());
            }
        }));
    // The completion handler shares ownership of the request, so it lives until the handshake is
    // over.
    auto request = std::make_shared<HttpRequest>(std::move(upgrade));
    socket_.async_accept(*request, [self = this->shared_from_this(),
                                    request](const boost::system::error_code& error) {
        if (error) {
            Log(LogLevel::Debug, kArea, "%s: WebSocket handshake failed: %s",
                self->client_.address.c_str(), error.message().c_str());
            self->Finish();
            return;
        }
        self->Opened();
    });
}

template <class Stream>
void LiveSocket<Stream>::Opened() {
    // Enqueue refuses messages until open_ is set, so this precedes the hello. The hello in turn
    // is queued before Join, so that it comes ahead of whatever the feed sends.
    open_ = true;
    ++context_.counters.liveViewers;
    Log(LogLevel::Info, kArea, "CID %d: live page of session %s opened from %s",
        access_.session.cid, access_.session.logName.c_str(), client_.address.c_str());
    EnqueueText("{\"type\":\"hello\",\"cid\":" + std::to_string(access_.session.cid) +
                ",\"serverNowMs\":" + std::to_string(WallMs()) +
                ",\"secure\":" + (client_.secure ? "true" : "false") +
                ",\"hd\":" + (context_.hdFeeds != nullptr ? "true" : "false") + "}");
    membership_ = context_.feeds.Join(access_.session.cid, this->shared_from_this());
    ReadNext();
    ArmSessionCheck();
}

// Each completed read starts the next, so one is under way at a time, as Beast requires. A failed
// read is also how a disconnect shows up, and it leads to Finish.
template <class Stream>
void LiveSocket<Stream>::ReadNext() {
    socket_.async_read(readBuffer_, [self = this->shared_from_this()](
                                        const boost::system::error_code& error, size_t bytes) {
        self->context_.counters.webBytesIn += bytes;
        if (error) {
            // A WebSocket close and a cancelled read are ordinary ends and are not logged.
            if (error != websocket::error::closed && error != asio::error::operation_aborted) {
                Log(LogLevel::Debug, kArea, "CID %d: live page from %s ended: %s",
                    self->access_.session.cid, self->client_.address.c_str(),
                    error.message().c_str());
            }
            self->Finish();
            return;
        }
        self->OnMessage();
        self->ReadNext();
    });
}

// Works out the wanted mode first and acts only on a difference. For an H.264 page that sends
// "hdjpeg" while HD feeds exist, wantsHd and wantsHdJpeg become true and wantsH264 false, so the
// slow feed is switched from H.264 and the HD feed is joined for JPEGs. Text that matches none of
// the strings changes nothing and is ignored.
template <class Stream>
void LiveSocket<Stream>::OnMessage() {
    const std::string text = beast::buffers_to_string(readBuffer_.data());
    // async_read appends to the buffer, so without this the next message would be compared with
    // the old text still in front of it.
    readBuffer_.consume(readBuffer_.size());
    // The one thing a page says: which pictures it wants. The slow sequence as JPEGs or as
    // H.264, or HD (the camera's own size and rate) as H.264 or as JPEGs; while the camera
    // offers no HD, an HD page gets the slow sequence's JPEGs.
    bool wantsHd = hd_;
    bool wantsHdJpeg = hdJpeg_;
    bool wantsH264 = h264_;
    if (text == "{\"video\":\"h264\"}") {
        wantsHd = false;
        wantsH264 = true;
    } else if (text == "{\"video\":\"jpeg\"}") {
        wantsHd = false;
        wantsH264 = false;
    } else if (text == "{\"video\":\"hd\"}" || text == "{\"video\":\"hdjpeg\"}") {
        wantsHd = context_.hdFeeds != nullptr;
        wantsHdJpeg = text == "{\"video\":\"hdjpeg\"}";
        wantsH264 = false;
        if (!wantsHd) {
            EnqueueText("{\"type\":\"hd\",\"offered\":false}");
        }
    }
    if (wantsHd == hd_ && wantsHdJpeg == hdJpeg_ && wantsH264 == h264_) {
        return;
    }
    awaitKeyframe_ = false;
    // Pictures of the other kind that still wait are of no use now.
    DropWaitingPictures();
    if (wantsH264 != h264_ && membership_.chooseH264) {
        membership_.chooseH264(wantsH264);
    }
    h264_ = wantsH264;
    // The flags are set before Join because OnLiveFrame and OnHdState discard what arrives while
    // hd_ is false, and HD frames whose format does not match hdJpeg_.
    if (wantsHd && !hd_) {
        hdJpeg_ = wantsHdJpeg;
        hd_ = true;
        hdMembership_ =
            context_.hdFeeds->Join(access_.session.cid, this->shared_from_this(), hdJpeg_);
    } else if (wantsHd && wantsHdJpeg != hdJpeg_) {
        hdJpeg_ = wantsHdJpeg;
        if (hdMembership_.chooseH264) {
            hdMembership_.chooseH264(!hdJpeg_);
        }
    } else if (!wantsHd && hd_) {
        hd_ = false;
        // Left true, this would block the slow pictures after a later return to HD until the first
        // OnHdState came in.
        hdOffered_ = false;
        hdMembership_.Reset();
    }
}

// The frame is copied into the posted handler, since the caller's reference need not outlive the
// call. Whether the page still wants it is judged when the handler runs, against the mode of that
// moment.
template <class Stream>
void LiveSocket<Stream>::OnLiveFrame(const LiveFrame& frame) {
    asio::post(socket_.get_executor(), [self = this->shared_from_this(), frame] {
        // Frames sent before the page changed its mind are of no use to it.
        if (frame.kind >= LiveFrame::HdKeyframe) {
            if (!self->hd_ || (frame.kind == LiveFrame::HdJpeg) != self->hdJpeg_) {
                return;
            }
        } else if ((self->hd_ && self->hdOffered_) ||
                   (frame.kind != LiveFrame::Jpeg) != self->h264_) {
            return;
        }
        // JPEGs are marked as keyframes as well, since each can be shown without the pictures
        // before it; H264 and Hd frames cannot.
        self->Enqueue({frame.message, true, true,
                       frame.kind != LiveFrame::H264 && frame.kind != LiveFrame::Hd, frame.kind});
    });
}

// Decides which source an HD page sees: once HD is offered, OnLiveFrame refuses the slow pictures,
// and when the offer ends it lets the slow JPEGs through again. A notice that arrives after the
// page left HD is ignored.
template <class Stream>
void LiveSocket<Stream>::OnHdState(bool offered) {
    asio::post(socket_.get_executor(), [self = this->shared_from_this(), offered] {
        if (!self->hd_) {
            return;
        }
        if (offered && !self->hdOffered_) {
            self->DropWaitingPictures();  // the slow sequence's, now replaced by HD
        }
        self->hdOffered_ = offered;
        self->EnqueueText(std::string("{\"type\":\"hd\",\"offered\":") +
                          (offered ? "true" : "false") + "}");
    });
}

template <class Stream>
void LiveSocket<Stream>::OnCameraState(bool online) {
    asio::post(socket_.get_executor(), [self = this->shared_from_this(), online] {
        self->EnqueueText(std::string("{\"type\":\"camera\",\"online\":") +
                          (online ? "true" : "false") + "}");
    });
}

// "full" is left out rather than sent as false, as in {"type":"alarm","id":7,"atMs":1000}.
template <class Stream>
void LiveSocket<Stream>::OnAlarmStored(const AlarmEntry& alarm) {
    asio::post(socket_.get_executor(), [self = this->shared_from_this(), alarm] {
        self->EnqueueText("{\"type\":\"alarm\",\"id\":" + std::to_string(alarm.id) + ",\"atMs\":" +
                          std::to_string(alarm.atMs) + (alarm.fullSize ? ",\"full\":true}" : "}"));
    });
}

// Texts are not marked as pictures, so the drop helpers pass over them and only the queue's byte
// limit applies.
template <class Stream>
void LiveSocket<Stream>::EnqueueText(const std::string& text) {
    Enqueue({std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end()), false, false,
             false, 0});
}

// Admits a message, makes room for it or closes the socket. HD video follows AdmitHd, while HD
// JPEGs take the same path as slow JPEGs. Before the handshake and once closing, messages are
// silently discarded.
template <class Stream>
void LiveSocket<Stream>::Enqueue(Outgoing message) {
    if (!open_ || closing_) {
        return;
    }
    if (message.picture && message.HdVideo()) {
        if (!AdmitHd(message)) {
            return;
        }
    } else if (message.picture) {
        if (h264_) {
            // A gap in H.264 breaks every picture up to the next keyframe.
            if (awaitKeyframe_ && !message.keyframe) {
                ++context_.counters.picturesDropped;
                return;
            }
            awaitKeyframe_ = false;
        }
        // A few pictures may wait (a burst); beyond them, or beyond half the queue's bytes,
        // JPEGs make room by dropping the oldest waiting one. H.264 needs every picture, so
        // there all waiting ones go, and the stream resumes at the next keyframe.
        const size_t limit = static_cast<size_t>(context_.options.limits.socketQueueLimitBytes);
        // queuedBytes_ also counts texts and the message being written. With a limit of 1000 bytes
        // and 300 queued, a picture of 250 makes 550, more than 500, so the queue counts as full
        // even if no picture waits.
        const auto full = [&] {
            return WaitingPictures() >=
                       static_cast<size_t>(context_.options.limits.waitingPictures) ||
                   queuedBytes_ + message.bytes->size() > limit / 2;
        };
        if (full()) {
            if (h264_) {
                DropWaitingPictures();
                if (!message.keyframe) {
                    awaitKeyframe_ = true;
                    ++context_.counters.picturesDropped;
                    return;
                }
            } else {
                // Ends when there is room or no waiting picture is left. With three allowed and
                // three waiting, one goes and the new JPEG takes its place. A JPEG too big for
                // half the limit still goes on to the full limit below.
                while (full() && DropOldestWaitingPicture()) {
                }
            }
        }
    }
    // HD frames wait within their own bounds (AdmitHd) on top of the queue's.
    const size_t limit = static_cast<size_t>(context_.options.limits.socketQueueLimitBytes) +
                         (hd_ ? static_cast<size_t>(context_.options.hd.queueLimitBytes) : 0);
    if (queuedBytes_ + message.bytes->size() > limit) {
        CloseWith(static_cast<uint16_t>(websocket::close_code::policy_error),
                  "it does not read what the relay sends");
        return;
    }
    // AdmitHd measures a frame's delay from this moment.
    message.queuedAt = std::chrono::steady_clock::now();
    queuedBytes_ += message.bytes->size();
    queue_.push_back(std::move(message));
    // A write under way picks up the new entry when it completes; starting another here would
    // overlap two writes, which Beast does not allow.
    if (!writing_) {
        WriteNext();
    }
}

template <class Stream>
bool LiveSocket<Stream>::AdmitHd(const Outgoing& message) {
    // A gap breaks every frame up to the next keyframe.
    if (awaitKeyframe_ && !message.keyframe) {
        ++context_.counters.hdFramesDropped;
        return false;
    }
    awaitKeyframe_ = false;
    // A browser that does not keep up gets fewer frames, never a growing delay: once the oldest
    // waiting frame is late, or the waiting bytes too many, every waiting frame goes and the
    // stream goes on at the next keyframe.
    const HdLiveLimits& limits = context_.options.hd;
    // While writing_ is set, the front entry is already on its way and cannot be taken back, so
    // the waiting ones begin at the second. With four entries, the last three are weighed.
    const auto waiting = queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0);
    size_t waitingBytes = 0;
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (auto it = waiting; it != queue_.end(); ++it) {
        if (it->picture) {
            waitingBytes += it->bytes->size();
            oldest = oldest ? std::min(*oldest, it->queuedAt) : it->queuedAt;
        }
    }
    // With queueLimitMs at 500, a frame that has waited 600 ms makes the queue late. A new
    // keyframe then clears the waiting pictures and is admitted itself; another frame is lost with
    // them, because it builds on what was dropped.
    const bool late = oldest && std::chrono::steady_clock::now() - *oldest >
                                    std::chrono::milliseconds(limits.queueLimitMs);
    if (late ||
        waitingBytes + message.bytes->size() > static_cast<size_t>(limits.queueLimitBytes)) {
        DropWaitingPictures();
        if (!message.keyframe) {
            awaitKeyframe_ = true;
            ++context_.counters.hdFramesDropped;
            return false;
        }
    }
    return true;
}

template <class Stream>
size_t LiveSocket<Stream>::WaitingPictures() const {
    const auto waiting = queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0);
    return static_cast<size_t>(std::count_if(
        waiting, queue_.end(), [](const Outgoing& message) { return message.picture; }));
}

// False means no picture was waiting, which is what stops Enqueue's loop. Texts ahead of the
// picture keep their place.
template <class Stream>
bool LiveSocket<Stream>::DropOldestWaitingPicture() {
    const auto waiting = queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0);
    const auto oldest = std::find_if(waiting, queue_.end(),
                                     [](const Outgoing& message) { return message.picture; });
    if (oldest == queue_.end()) {
        return false;
    }
    queuedBytes_ -= oldest->bytes->size();
    ++(oldest->Hd() ? context_.counters.hdFramesDropped : context_.counters.picturesDropped);
    queue_.erase(oldest);
    return true;
}

// The stable partition gathers the pictures at the end without reordering the texts: of text A,
// picture 1 and text B, A and B stay in that order and 1 goes. The caller sets awaitKeyframe_ if
// the stream now has a gap.
template <class Stream>
size_t LiveSocket<Stream>::DropWaitingPictures() {
    const auto waiting = queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0);
    const auto kept = std::stable_partition(
        waiting, queue_.end(), [](const Outgoing& message) { return !message.picture; });
    const size_t dropped = static_cast<size_t>(queue_.end() - kept);
    for (auto it = kept; it != queue_.end(); ++it) {
        queuedBytes_ -= it->bytes->size();
        ++(it->Hd() ? context_.counters.hdFramesDropped : context_.counters.picturesDropped);
    }
    queue_.erase(kept, queue_.end());
    return dropped;
}

// Sends the front entry, which stays in the queue until its write completes; the drop helpers skip
// it for that reason. Clearing writing_ when idle lets the next Enqueue start the chain again.
template <class Stream>
void LiveSocket<Stream>::WriteNext() {
    if (queue_.empty() || closing_) {
        writing_ = false;
        writeDeadline_.cancel();
        return;
    }
    writing_ = true;
    const Outgoing& next = queue_.front();
    // Text or binary is a setting of the stream, not of the write, so it is set anew for each
    // message.
    socket_.binary(next.binary);
    writeDeadline_.expires_after(std::chrono::milliseconds(context_.options.limits.writeLimitMs));
    // Re-arming the timer for the next message cancels this wait, and the handler then sees an
    // error and does nothing. On a real timeout, closing the lowest layer makes the stuck write
    // fail, and its handler calls Finish.
    writeDeadline_.async_wait(
        [self = this->shared_from_this()](const boost::system::error_code& error) {
            if (!error && self->writing_ && !self->finished_) {
                Log(LogLevel::Warning, kArea,
                    "CID %d: live page from %s closed: a write did not finish in time",
                    self->access_.session.cid, self->client_.address.c_str());
                beast::get_lowest_layer(self->socket_).close();
            }
        });
    socket_.async_write(
        asio::buffer(*next.bytes),
        [self = this->shared_from_this()](const boost::system::error_code& error, size_t bytes) {
            self->context_.counters.webBytesOut += bytes;
            if (error) {
                self->writing_ = false;
                self->writeDeadline_.cancel();
                self->Finish();
                return;
            }
            // CloseWith may have emptied the queue during the write, and there is then no front
            // entry to count or remove.
            if (!self->queue_.empty()) {
                if (self->queue_.front().picture) {
                    ++(self->queue_.front().Hd() ? self->context_.counters.hdFramesRelayed
                                                 : self->context_.counters.picturesRelayed);
                }
                self->queuedBytes_ -= self->queue_.front().bytes->size();
                self->queue_.pop_front();
            }
            self->WriteNext();
        });
}

// Checks once per interval and re-arms itself while the token is valid. With an interval of 30 s,
// a session that ends 5 s after a check is noticed about 25 s later.
template <class Stream>
void LiveSocket<Stream>::ArmSessionCheck() {
    sessionCheck_.expires_after(std::chrono::milliseconds(context_.options.sessionCheckMs));
    sessionCheck_.async_wait(
        [self = this->shared_from_this()](const boost::system::error_code& error) {
            if (error || self->finished_ || self->closing_) {
                return;
            }
            if (!self->context_.app.StillValid(self->access_.token)) {
                self->CloseWith(kSessionEndedCloseCode, "its session ended");
                return;
            }
            self->ArmSessionCheck();
        });
}

// Begins the closing handshake at most once. From here closing_ makes Enqueue refuse messages and
// keeps WriteNext from starting another; the counters and the registration are left to Finish.
template <class Stream>
void LiveSocket<Stream>::CloseWith(uint16_t code, const std::string& why) {
    if (closing_ || finished_) {
        return;
    }
    closing_ = true;
    Log(LogLevel::Info, kArea, "CID %d: live page from %s closed: %s", access_.session.cid,
        client_.address.c_str(), why.c_str());
    membership_.Reset();
    hdMembership_.Reset();
    queue_.clear();
    queuedBytes_ = 0;
    // The close handshake gets the write time limit too.
    writeDeadline_.expires_after(std::chrono::milliseconds(context_.options.limits.writeLimitMs));
    writeDeadline_.async_wait(
        [self = this->shared_from_this()](const boost::system::error_code& error) {
            if (!error && !self->finished_) {
                beast::get_lowest_layer(self->socket_).close();
            }
        });
    websocket::close_reason reason(static_cast<websocket::close_code>(code));
    reason.reason = why;
    socket_.async_close(reason,
                        [self = this->shared_from_this()](const boost::system::error_code&) {
                            // The read under way ends now and finishes the socket.
                        });
}

// Without a finished handshake there is no WebSocket to say goodbye on, so the connection is
// simply cut, and a pending accept fails and reaches Finish.
template <class Stream>
void LiveSocket<Stream>::Close() {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
        if (!self->open_) {
            beast::get_lowest_layer(self->socket_).close();
            return;
        }
        self->CloseWith(static_cast<uint16_t>(websocket::close_code::going_away),
                        "the relay stops");
    });
}

// Reached from a failed accept, read or write, several of which can fail for one connection;
// finished_ keeps the counters from being lowered twice.
template <class Stream>
void LiveSocket<Stream>::Finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    // Only Opened raises liveViewers, so a failed handshake must not lower it.
    if (open_) {
        --context_.counters.liveViewers;
    }
    open_ = false;
    membership_.Reset();
    hdMembership_.Reset();
    queue_.clear();
    queuedBytes_ = 0;
    // The waiting timer handlers hold a shared_ptr to this object; cancelling them lets it be
    // freed without waiting for the timers to run out.
    writeDeadline_.cancel();
    sessionCheck_.cancel();
    // The handler that called Finish still holds a shared_ptr, so the object outlives its removal
    // here.
    context_.connections.Remove(this);
    --context_.counters.webConnections;
    beast::get_lowest_layer(socket_).close();
}

// The member bodies are visible only in this source, and the header declares these instantiations
// extern. Another stream type needs a line in both places.
template class LiveSocket<PlainStream>;
template class LiveSocket<TlsStream>;
