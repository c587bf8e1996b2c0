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

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

template <class Stream>
LiveSocket<Stream>::LiveSocket(Stream stream, WebContext& givenContext, ClientInfo givenClient,
                               WebAccess givenAccess)
    : socket(std::move(stream)),
      context(givenContext),
      client(std::move(givenClient)),
      access(std::move(givenAccess)),
      readBuffer(static_cast<size_t>(context.options.limits.socketMessageLimitBytes)),
      writeDeadline(socket.get_executor()),
      sessionCheck(socket.get_executor()) {}

template <class Stream>
LiveSocket<Stream>::~LiveSocket() = default;

template <class Stream>
void LiveSocket<Stream>::Start(HttpRequest upgrade) {
    context.connections.Add(this->shared_from_this());
    ++context.counters.webConnections;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::milliseconds(context.options.limits.requestLimitMs);
    // A browser that answers no ping within this time is gone.
    timeouts.idle_timeout = std::chrono::milliseconds(context.options.limits.idleLimitMs);
    timeouts.keep_alive_pings = true;
    socket.set_option(timeouts);
    socket.read_message_max(static_cast<size_t>(context.options.limits.socketMessageLimitBytes));
    const std::string host = SaneHost(upgrade);
    const bool secure = client.secure;
    socket.set_option(
        websocket::stream_base::decorator([host, secure](websocket::response_type& response) {
            HttpResponse headers;
            AddSecurityHeaders(headers, host, secure);
            for (const auto& field : headers) {
                response.set(field.name_string(), field.value());
            }
        }));
    auto request = std::make_shared<HttpRequest>(std::move(upgrade));
    socket.async_accept(*request, [self = this->shared_from_this(),
                                   request](const boost::system::error_code& error) {
        if (error) {
            Log(LogLevel::Debug, kArea, "%s: WebSocket handshake failed: %s",
                self->client.address.c_str(), error.message().c_str());
            self->Finish();
            return;
        }
        self->Opened();
    });
}

template <class Stream>
void LiveSocket<Stream>::Opened() {
    open = true;
    ++context.counters.liveViewers;
    Log(LogLevel::Info, kArea, "CID %d: live page of session %s opened from %s", access.session.cid,
        access.session.logName.c_str(), client.address.c_str());
    EnqueueText("{\"type\":\"hello\",\"cid\":" + std::to_string(access.session.cid) +
                ",\"serverNowMs\":" + std::to_string(WallMs()) +
                ",\"secure\":" + (client.secure ? "true" : "false") + "}");
    membership = context.feeds.Join(access.session.cid, this->shared_from_this());
    ReadNext();
    ArmSessionCheck();
}

template <class Stream>
void LiveSocket<Stream>::ReadNext() {
    socket.async_read(readBuffer, [self = this->shared_from_this()](
                                      const boost::system::error_code& error, size_t bytes) {
        self->context.counters.webBytesIn += bytes;
        if (error) {
            if (error != websocket::error::closed && error != asio::error::operation_aborted) {
                Log(LogLevel::Debug, kArea, "CID %d: live page from %s ended: %s",
                    self->access.session.cid, self->client.address.c_str(),
                    error.message().c_str());
            }
            self->Finish();
            return;
        }
        self->OnMessage();
        self->ReadNext();
    });
}

template <class Stream>
void LiveSocket<Stream>::OnMessage() {
    const std::string text = beast::buffers_to_string(readBuffer.data());
    readBuffer.consume(readBuffer.size());
    // The one thing a page says: which picture format it wants.
    bool wantsH264 = h264;
    if (text == "{\"video\":\"h264\"}") {
        wantsH264 = true;
    } else if (text == "{\"video\":\"jpeg\"}") {
        wantsH264 = false;
    }
    if (wantsH264 != h264) {
        h264 = wantsH264;
        awaitKeyframe = false;
        // Pictures of the other format that still wait are of no use now.
        DropWaitingPictures();
        if (membership.chooseH264) {
            membership.chooseH264(h264);
        }
    }
}

template <class Stream>
void LiveSocket<Stream>::OnLiveFrame(const LiveFrame& frame) {
    asio::post(socket.get_executor(), [self = this->shared_from_this(), frame] {
        const bool isH264 = frame.kind != LiveFrame::Jpeg;
        if (isH264 != self->h264) {
            return;  // sent before the page changed its mind
        }
        self->Enqueue({frame.message, true, true, frame.kind != LiveFrame::H264});
    });
}

template <class Stream>
void LiveSocket<Stream>::OnCameraState(bool online) {
    asio::post(socket.get_executor(), [self = this->shared_from_this(), online] {
        self->EnqueueText(std::string("{\"type\":\"camera\",\"online\":") +
                          (online ? "true" : "false") + "}");
    });
}

template <class Stream>
void LiveSocket<Stream>::OnAlarmStored(const AlarmEntry& alarm) {
    asio::post(socket.get_executor(), [self = this->shared_from_this(), alarm] {
        self->EnqueueText("{\"type\":\"alarm\",\"id\":" + std::to_string(alarm.id) +
                          ",\"atMs\":" + std::to_string(alarm.atMs) + "}");
    });
}

template <class Stream>
void LiveSocket<Stream>::EnqueueText(const std::string& text) {
    Enqueue({std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end()), false, false,
             false});
}

template <class Stream>
void LiveSocket<Stream>::Enqueue(Outgoing message) {
    if (!open || closing) {
        return;
    }
    if (message.picture) {
        if (h264) {
            // A gap in H.264 breaks every picture up to the next keyframe.
            if (awaitKeyframe && !message.keyframe) {
                ++context.counters.picturesDropped;
                return;
            }
            awaitKeyframe = false;
        }
        // A few pictures may wait (a burst); beyond them, or beyond half the queue's bytes,
        // JPEGs make room by dropping the oldest waiting one. H.264 needs every picture, so
        // there all waiting ones go, and the stream resumes at the next keyframe.
        const size_t limit = static_cast<size_t>(context.options.limits.socketQueueLimitBytes);
        const auto full = [&] {
            return WaitingPictures() >=
                       static_cast<size_t>(context.options.limits.waitingPictures) ||
                   queuedBytes + message.bytes->size() > limit / 2;
        };
        if (full()) {
            if (h264) {
                DropWaitingPictures();
                if (!message.keyframe) {
                    awaitKeyframe = true;
                    ++context.counters.picturesDropped;
                    return;
                }
            } else {
                while (full() && DropOldestWaitingPicture()) {
                }
            }
        }
    }
    if (queuedBytes + message.bytes->size() >
        static_cast<size_t>(context.options.limits.socketQueueLimitBytes)) {
        CloseWith(static_cast<uint16_t>(websocket::close_code::policy_error),
                  "it does not read what the relay sends");
        return;
    }
    queuedBytes += message.bytes->size();
    queue.push_back(std::move(message));
    if (!writing) {
        WriteNext();
    }
}

template <class Stream>
size_t LiveSocket<Stream>::WaitingPictures() const {
    const auto waiting = queue.begin() + (writing && !queue.empty() ? 1 : 0);
    return static_cast<size_t>(std::count_if(
        waiting, queue.end(), [](const Outgoing& message) { return message.picture; }));
}

template <class Stream>
bool LiveSocket<Stream>::DropOldestWaitingPicture() {
    const auto waiting = queue.begin() + (writing && !queue.empty() ? 1 : 0);
    const auto oldest =
        std::find_if(waiting, queue.end(), [](const Outgoing& message) { return message.picture; });
    if (oldest == queue.end()) {
        return false;
    }
    queuedBytes -= oldest->bytes->size();
    queue.erase(oldest);
    ++context.counters.picturesDropped;
    return true;
}

template <class Stream>
size_t LiveSocket<Stream>::DropWaitingPictures() {
    const auto waiting = queue.begin() + (writing && !queue.empty() ? 1 : 0);
    const auto kept = std::stable_partition(
        waiting, queue.end(), [](const Outgoing& message) { return !message.picture; });
    const size_t dropped = static_cast<size_t>(queue.end() - kept);
    for (auto it = kept; it != queue.end(); ++it) {
        queuedBytes -= it->bytes->size();
    }
    queue.erase(kept, queue.end());
    context.counters.picturesDropped += dropped;
    return dropped;
}

template <class Stream>
void LiveSocket<Stream>::WriteNext() {
    if (queue.empty() || closing) {
        writing = false;
        writeDeadline.cancel();
        return;
    }
    writing = true;
    const Outgoing& next = queue.front();
    socket.binary(next.binary);
    writeDeadline.expires_after(std::chrono::milliseconds(context.options.limits.writeLimitMs));
    writeDeadline.async_wait(
        [self = this->shared_from_this()](const boost::system::error_code& error) {
            if (!error && self->writing && !self->finished) {
                Log(LogLevel::Warning, kArea,
                    "CID %d: live page from %s closed: a write did not finish in time",
                    self->access.session.cid, self->client.address.c_str());
                beast::get_lowest_layer(self->socket).close();
            }
        });
    socket.async_write(
        asio::buffer(*next.bytes),
        [self = this->shared_from_this()](const boost::system::error_code& error, size_t bytes) {
            self->context.counters.webBytesOut += bytes;
            if (error) {
                self->writing = false;
                self->writeDeadline.cancel();
                self->Finish();
                return;
            }
            if (!self->queue.empty()) {
                if (self->queue.front().picture) {
                    ++self->context.counters.picturesRelayed;
                }
                self->queuedBytes -= self->queue.front().bytes->size();
                self->queue.pop_front();
            }
            self->WriteNext();
        });
}

template <class Stream>
void LiveSocket<Stream>::ArmSessionCheck() {
    sessionCheck.expires_after(std::chrono::milliseconds(context.options.sessionCheckMs));
    sessionCheck.async_wait(
        [self = this->shared_from_this()](const boost::system::error_code& error) {
            if (error || self->finished || self->closing) {
                return;
            }
            if (!self->context.app.StillValid(self->access.token)) {
                self->CloseWith(kSessionEndedCloseCode, "its session ended");
                return;
            }
            self->ArmSessionCheck();
        });
}

template <class Stream>
void LiveSocket<Stream>::CloseWith(uint16_t code, const std::string& why) {
    if (closing || finished) {
        return;
    }
    closing = true;
    Log(LogLevel::Info, kArea, "CID %d: live page from %s closed: %s", access.session.cid,
        client.address.c_str(), why.c_str());
    membership.Reset();
    queue.clear();
    queuedBytes = 0;
    // The close handshake gets the write time limit too.
    writeDeadline.expires_after(std::chrono::milliseconds(context.options.limits.writeLimitMs));
    writeDeadline.async_wait(
        [self = this->shared_from_this()](const boost::system::error_code& error) {
            if (!error && !self->finished) {
                beast::get_lowest_layer(self->socket).close();
            }
        });
    websocket::close_reason reason(static_cast<websocket::close_code>(code));
    reason.reason = why;
    socket.async_close(reason, [self = this->shared_from_this()](const boost::system::error_code&) {
        // The read under way ends now and finishes the socket.
    });
}

template <class Stream>
void LiveSocket<Stream>::Close() {
    asio::post(socket.get_executor(), [self = this->shared_from_this()] {
        if (!self->open) {
            beast::get_lowest_layer(self->socket).close();
            return;
        }
        self->CloseWith(static_cast<uint16_t>(websocket::close_code::going_away),
                        "the relay stops");
    });
}

template <class Stream>
void LiveSocket<Stream>::Finish() {
    if (finished) {
        return;
    }
    finished = true;
    if (open) {
        --context.counters.liveViewers;
    }
    open = false;
    membership.Reset();
    queue.clear();
    queuedBytes = 0;
    writeDeadline.cancel();
    sessionCheck.cancel();
    context.connections.Remove(this);
    --context.counters.webConnections;
    beast::get_lowest_layer(socket).close();
}

template class LiveSocket<PlainStream>;
template class LiveSocket<TlsStream>;
