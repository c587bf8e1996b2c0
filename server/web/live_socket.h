// A browser's live page: a WebSocket that carries the camera's pictures (JPEGs, or H.264 to a
// page that asks for it), the camera's online state and new alarms. What waits for a slow
// browser is bounded: a newer picture replaces one still waiting, and a browser that does not
// read even so is closed. The session is looked at again now and then; once it has ended
// (a new viewing password, expiry) the socket is closed with code 4001.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "web/hd_feed.h"
#include "web/web_context.h"

inline constexpr uint16_t kSessionEndedCloseCode = 4001;

template <class Stream>
class LiveSocket : public WebConnection,
                   public LiveViewer,
                   public std::enable_shared_from_this<LiveSocket<Stream>> {
  public:
    LiveSocket(Stream stream, WebContext& context, ClientInfo client, WebAccess access);
    ~LiveSocket() override;
    void Start(HttpRequest upgrade);
    void Close() override;

    void OnLiveFrame(const LiveFrame& frame) override;
    void OnCameraState(bool online) override;
    void OnAlarmStored(const AlarmEntry& alarm) override;
    void OnHdState(bool offered) override;

  private:
    struct Outgoing {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        bool binary = false;
        bool picture = false;
        bool keyframe = false;
        uint8_t kind = 0;  // LiveFrame::Kind of a picture
        std::chrono::steady_clock::time_point queuedAt{};
        bool Hd() const { return kind >= LiveFrame::HdKeyframe; }
        bool HdVideo() const { return kind == LiveFrame::HdKeyframe || kind == LiveFrame::Hd; }
    };
    void Opened();
    void ReadNext();
    void OnMessage();
    void Enqueue(Outgoing message);
    void EnqueueText(const std::string& text);
    void WriteNext();
    // Pictures not yet on their way are dropped; how many.
    size_t DropWaitingPictures();
    // Whether an HD frame may join the queue (waiting ones may go to make room).
    bool AdmitHd(const Outgoing& message);
    bool DropOldestWaitingPicture();
    size_t WaitingPictures() const;
    void ArmSessionCheck();
    void CloseWith(uint16_t code, const std::string& why);
    void Finish();

    boost::beast::websocket::stream<Stream> socket_;
    WebContext& context_;
    const ClientInfo client_;
    const WebAccess access_;
    boost::beast::flat_buffer readBuffer_;
    boost::asio::steady_timer writeDeadline_;
    boost::asio::steady_timer sessionCheck_;
    LiveMembership membership_;
    LiveMembership hdMembership_;

    std::deque<Outgoing> queue_;
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool open_ = false;
    bool closing_ = false;
    bool finished_ = false;
    bool h264_ = false;
    // HD: wanted by the page (as JPEGs when hdJpeg_), and sent by the camera now.
    bool hd_ = false;
    bool hdJpeg_ = false;
    bool hdOffered_ = false;
    // After H.264 pictures were dropped, the next one must be a keyframe.
    bool awaitKeyframe_ = false;
};

extern template class LiveSocket<PlainStream>;
extern template class LiveSocket<TlsStream>;
