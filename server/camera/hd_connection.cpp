/*
 * Runs one HD connection of a camera on its stream's executor. Start checks the hello and spends
 * its ticket; after that OnRead feeds the bytes to the parser, and HandleRecord passes frames to
 * the hub and alarm pictures to the pair store. Records for the camera go through QueueRecord and
 * WriteNext, one write at a time. Outside calls that change state are posted to the same executor,
 * so the members need no lock. Whatever ends the connection goes through CloseNow, and the
 * handlers check closed_ before they go on.
 */
#include "camera/hd_connection.h"

#include <boost/asio/post.hpp>

#include "camera/connection_set.h"

namespace asio = boost::asio;

namespace {

constexpr char kArea[] = "hd";

// The error_code overload matters: a peer that has already gone yields "?" here instead of an
// exception out of the constructor.
std::string PeerText(const PortStream::Socket& socket) {
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    return error ? std::string("?")
                 : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

// The address is read from stream_, not from the parameter, which has been moved from by then;
// this relies on stream_ being declared before peer_. It is kept as text because a closed socket
// can no longer name its peer.
HdConnection::HdConnection(PortStream stream, HdServices& services, const HdHello& hello,
                           std::vector<uint8_t> more)
    : stream_(std::move(stream)),
      services_(services),
      peer_(PeerText(stream_.Lowest())),
      hello_(hello),
      more_(std::move(more)),
      deadline_(stream_.get_executor()),
      writeDeadline_(stream_.get_executor()),
      keepAlive_(stream_.get_executor()) {}

HdConnection::~HdConnection() = default;

// Needs a shared_ptr to own the object already, as shared_from_this would throw otherwise. The
// connection joins the set before its checks, and a refusal takes it out again through CloseNow.
void HdConnection::Start() {
    services_.connections.Add(shared_from_this());
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        const HdConnectionLimits& limits = self->services_.limits;
        const HdHello& hello = self->hello_;
        if (hello.version < 1) {
            self->CloseNow(LogLevel::Warning,
                           "HdHello of version " + std::to_string(hello.version));
            return;
        }
        // Both ends of the range are allowed: with the default limits 1920 x 1080 passes, while
        // 1920 x 1081 or 15 x 1080 is refused.
        if (hello.width < 16 || hello.height < 16 || hello.width > limits.maxWidth ||
            hello.height > limits.maxHeight) {
            self->CloseNow(LogLevel::Warning, "HdHello for " + std::to_string(hello.width) + " x " +
                                                  std::to_string(hello.height) + ", beyond " +
                                                  std::to_string(limits.maxWidth) + " x " +
                                                  std::to_string(limits.maxHeight));
            return;
        }
        // Take removes the ticket, so it is spent even if AttachHd refuses below. The claim holds
        // the login alive during this handler; the member keeps a weak_ptr, so this connection
        // does not prolong the login's life.
        std::optional<HdTickets::Claim> claim;
        if (IsHdTicket(hello.ticket)) {
            claim = self->services_.tickets.Take(hello.ticket);
        }
        if (!claim) {
            self->CloseNow(LogLevel::Warning, "HdHello with an unknown, used or expired ticket");
            return;
        }
        self->cid_ = claim->cid;
        self->holder_ = claim->holder;
        if (!claim->holder->AttachHd(self)) {
            self->CloseNow(LogLevel::Info, "its login ended meanwhile");
            return;
        }
        // From here on CloseNow must also tell the pair store, the hub and the login. A refusal
        // above leaves open_ false, so none of them hears of the end of a connection that was
        // never theirs.
        self->open_ = true;
        boost::system::error_code ignored;
        // These options only tune the socket, so a failure is ignored. With no_delay the small
        // records to the camera go out without waiting to be gathered into larger segments.
        self->stream_.Lowest().set_option(
            asio::socket_base::send_buffer_size(limits.sendBufferBytes), ignored);
        self->stream_.Lowest().set_option(asio::ip::tcp::no_delay(true), ignored);
        Log(LogLevel::Info, kArea, "CID %d: HD connection from %s (%d x %d)", self->cid_,
            self->peer_.c_str(), hello.width, hello.height);
        self->services_.hub.CameraArrived(self->cid_, self);
        // Must be set before the deadline runs and before Read: a lastRead_ left at its default
        // would count as a long silence, and Read takes it as the start of a record.
        self->lastRead_ = Clock::now();
        self->openedAt_ = self->lastRead_;
        self->ArmDeadline();
        self->ArmKeepAlive();
        // These bytes came before anything still in the socket, so they must reach the parser
        // before the first ReadSome. One of them may already close the connection, hence the check
        // after it.
        std::vector<uint8_t> more = std::move(self->more_);
        self->Read(more.data(), more.size());
        if (!self->closed_) {
            self->ReadSome();
        }
    });
}

void HdConnection::ReadSome() {
    stream_.ReadSome(asio::buffer(readBuffer_),
                     [self = shared_from_this()](const boost::system::error_code& error,
                                                 size_t length) { self->OnRead(error, length); });
}

void HdConnection::OnRead(const boost::system::error_code& error, size_t length) {
    if (closed_) {
        return;
    }
    // An end between two records is an ordinary goodbye (Info) if the camera closed it; an end
    // inside a record, or any other error, is a Warning.
    if (error) {
        const std::string where = parser_.InsideRecord() ? " in the middle of a record" : "";
        CloseNow(where.empty() && error == asio::error::eof ? LogLevel::Info : LogLevel::Warning,
                 (error == asio::error::eof ? std::string("the camera closed it")
                                            : "it broke (" + error.message() + ")") +
                     where);
        return;
    }
    lastRead_ = Clock::now();
    services_.counters.cameraBytesIn += length;
    Read(readBuffer_.data(), length);
    if (!closed_) {
        ReadSome();
    }
}

// Takes bytes cut at any point: a read may hold part of a record or several. Records completed
// before a bad spot are still handled, and only then does the unsound stream close the connection.
void HdConnection::Read(const uint8_t* bytes, size_t length) {
    const bool sound = parser_.Feed(bytes, length);
    bool finished = false;
    for (HdRecord& record : parser_.TakeNew()) {
        finished = true;
        HandleRecord(record);
        if (closed_) {
            return;
        }
    }
    if (!sound) {
        CloseNow(LogLevel::Warning,
                 "its bytes are no HD records (a payload beyond its bounds, or of none)");
        return;
    }
    // recordBegan_ is the default time_point while no record is under way. A record spread over
    // many reads keeps its first time, so a slow trickle can't renew it: begun at 0 s, it is still
    // counted from 0 s at 50 s. If a record finished in this read and another began, the count
    // restarts for the new one.
    if (!parser_.InsideRecord()) {
        recordBegan_ = Clock::time_point{};
    } else if (finished || recordBegan_ == Clock::time_point{}) {
        recordBegan_ = lastRead_;
    }
    // An alarm upload that comes meanwhile waits for the picture that has begun to arrive.
    const RelayMessage* underWay = parser_.HeaderUnderWay();
    // The flag makes Arriving run once per picture, however many reads it takes;
    // HandleAlarmPicture clears it. A picture that comes whole in one read goes straight to
    // Arrived.
    if (underWay != nullptr && underWay->Is(RelayMessageType::HdAlarmPicture) &&
        !alarmPictureUnderWay_) {
        alarmPictureUnderWay_ = true;
        services_.alarmPairs.Arriving(cid_);
    }
}

void HdConnection::HandleRecord(HdRecord& record) {
    switch (static_cast<RelayMessageType>(record.message.type)) {
        case RelayMessageType::HdVideo:
            HandleVideo(record);
            return;
        case RelayMessageType::HdAlarmPicture:
            HandleAlarmPicture(record);
            return;
        // Nothing to do: OnRead has already renewed lastRead_, which is all the silence check
        // looks at.
        case RelayMessageType::HdKeepAlive:
            return;
        // An unknown type is skipped and the connection goes on, as the parser has already taken
        // the record off the stream.
        default:
            Log(LogLevel::Debug, kArea, "CID %d: HD record of type %d ignored", cid_,
                record.message.type);
            return;
    }
}

// The size is checked again for each frame, since the hello's size does not bind later ones. The
// received counter includes frames dropped for want of a stream; frames_ counts just those passed
// on.
void HdConnection::HandleVideo(HdRecord& record) {
    const HdVideoHeader header = UnpackHdVideoHeader(record.header.data());
    if (header.width > services_.limits.maxWidth || header.height > services_.limits.maxHeight) {
        CloseNow(LogLevel::Warning, "a frame of " + std::to_string(header.width) + " x " +
                                        std::to_string(header.height));
        return;
    }
    ++services_.counters.hdFramesReceived;
    if (streamID_ == 0) {
        return;  // sent before the camera read HdStop
    }
    Picture picture;
    picture.cid = cid_;
    picture.keyframe = header.keyframe;
    picture.captureUs = header.captureUs;
    // The payload is moved, not copied, into a shared constant buffer. record.payload must not be
    // used after this, which is why the log takes the size from the picture.
    picture.accessUnit = std::make_shared<const std::vector<uint8_t>>(std::move(record.payload));
    if (++frames_ == 1) {
        Log(LogLevel::Info, kArea, "CID %d: first HD frame (%zu bytes%s)", cid_,
            picture.accessUnit->size(), header.keyframe ? ", keyframe" : "");
    }
    services_.hub.PictureArrived(cid_, streamID_, std::move(picture));
}

void HdConnection::HandleAlarmPicture(HdRecord& record) {
    // Cleared before the moment is checked, so that an ignored picture does not keep the next one
    // from being announced.
    alarmPictureUnderWay_ = false;
    const HdAlarmPictureHeader header = UnpackHdAlarmPictureHeader(record.header.data());
    if (header.moment != static_cast<int32_t>(HdAlarmMoment::Before) &&
        header.moment != static_cast<int32_t>(HdAlarmMoment::After)) {
        Log(LogLevel::Warning, kArea, "CID %d: a full-size alarm picture of moment %d ignored",
            cid_, header.moment);
        return;
    }
    Log(LogLevel::Info, kArea, "CID %d: full-size picture %d of alarm %d (%zu bytes)", cid_,
        header.moment, header.alarmNumber, record.payload.size());
    services_.alarmPairs.Arrived(cid_, header.moment, header.alarmNumber, header.alarmUs,
                                 std::move(record.payload));
}

// A one-shot timer that OnDeadline arms again, so the limits are checked about once a second and
// may be overrun by about that much. Cancelling gives the handler an error; closed_ covers a
// handler that was already queued when the timer was cancelled.
void HdConnection::ArmDeadline() {
    deadline_.expires_after(std::chrono::milliseconds(1000));
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && !self->closed_) {
            self->OnDeadline();
        }
    });
}

void HdConnection::OnDeadline() {
    const auto now = Clock::now();
    const HdConnectionLimits& limits = services_.limits;
    if (now - lastRead_ >= std::chrono::milliseconds(limits.silenceLimitMs)) {
        CloseNow(LogLevel::Warning,
                 "nothing came for " + std::to_string(limits.silenceLimitMs / 1000) + " s");
        return;
    }
    // This catches what the silence check can't: a camera that keeps sending bytes but doesn't
    // complete its record.
    if (recordBegan_ != Clock::time_point{} &&
        now - recordBegan_ >= std::chrono::milliseconds(limits.recordLimitMs)) {
        CloseNow(LogLevel::Warning, "a record that never ends");
        return;
    }
    ArmDeadline();
}

void HdConnection::ArmKeepAlive() {
    keepAlive_.expires_after(std::chrono::milliseconds(services_.limits.keepAliveMs));
    keepAlive_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && !self->closed_) {
            self->QueueRecord(MakeMessage(RelayMessageType::HdKeepAlive));
            self->ArmKeepAlive();
        }
    });
}

void HdConnection::QueueRecord(const RelayMessage& message) {
    if (closed_) {
        return;
    }
    // The record being written still stands in the queue and counts too. With the default of 16384
    // bytes, a record that would bring the total above that closes the connection instead of being
    // queued.
    if ((writeQueue_.size() + 1) * kRecordBytes >
        static_cast<size_t>(services_.limits.queueLimitBytes)) {
        CloseNow(LogLevel::Warning, "it does not read what the relay sends");
        return;
    }
    writeQueue_.push_back(PackRelayMessage(message));
    // While a write is running, its handler picks up the new record; a second async_write at the
    // same time could mix the bytes of the two.
    if (!writing_) {
        WriteNext();
    }
}

void HdConnection::WriteNext() {
    if (writeQueue_.empty()) {
        writing_ = false;
        writeDeadline_.cancel();
        return;
    }
    writing_ = true;
    // Setting a new expiry cancels the previous wait, so the time limit applies to each record and
    // not to the whole queue.
    writeDeadline_.expires_after(std::chrono::milliseconds(services_.limits.writeLimitMs));
    writeDeadline_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && self->writing_ && !self->closed_) {
            self->CloseNow(LogLevel::Warning, "a write did not finish in time");
        }
    });
    // asio::buffer only points at the front record, so on an open connection it is popped after
    // the write has finished. Appending to a deque leaves its existing elements where they are.
    stream_.Write(asio::buffer(writeQueue_.front()),
                  [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                      if (self->closed_) {
                          return;
                      }
                      if (error) {
                          self->CloseNow(LogLevel::Warning,
                                         "a write failed (" + error.message() + ")");
                          return;
                      }
                      self->services_.counters.cameraBytesOut += kRecordBytes;
                      self->writeQueue_.pop_front();
                      self->WriteNext();
                  });
}

// May be called again; the first reason is the one logged. Callers run in handlers that hold a
// shared_ptr to this object, so it outlives its removal from the set at the end.
void HdConnection::CloseNow(LogLevel level, const std::string& why) {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (cid_ > 0) {
        Log(level, kArea, "CID %d (%s): HD connection closed: %s", cid_, peer_.c_str(),
            why.c_str());
    } else {
        Log(level, kArea, "%s: HD connection closed: %s", peer_.c_str(), why.c_str());
    }
    deadline_.cancel();
    writeDeadline_.cancel();
    keepAlive_.cancel();
    stream_.Close();
    writeQueue_.clear();
    if (open_) {
        open_ = false;
        services_.alarmPairs.Ended(cid_);
        services_.hub.CameraLeft(cid_, this);
        // The login may have gone first, and then nobody needs to be told. Otherwise it learns how
        // long the connection lasted, counted from when it was opened and not from the hello.
        if (auto holder = holder_.lock()) {
            holder->HdEnded(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - openedAt_));
        }
    }
    services_.connections.Remove(this);
}

// Posted, so any thread may call it, and open_ is tested when the task runs rather than at the
// call. From then on HandleVideo passes frames to the hub under this socketID.
void HdConnection::SendStartStream(int32_t socketID, const std::string&) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), socketID] {
        if (self->open_) {
            self->streamID_ = socketID;
            self->QueueRecord(MakeHdStart(self->services_.limits.bitRateKbps));
        }
    });
}

void HdConnection::SendStopStream(const std::string&) {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->open_) {
            // Takes effect before the camera has read HdStop, so frames still on their way are
            // dropped in HandleVideo.
            self->streamID_ = 0;
            self->QueueRecord(MakeMessage(RelayMessageType::HdStop));
        }
    });
}

void HdConnection::RequestKeyframe() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        // Without a stream the frames would be dropped anyway, so the request is not sent.
        if (self->open_ && self->streamID_ != 0) {
            self->QueueRecord(MakeMessage(RelayMessageType::HdKeyframe));
        }
    });
}

// Being posted, the close never runs inside the caller, so CloseNow's calls to the hub and the
// login do not come back into it.
void HdConnection::Close(const std::string& why) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), why] { self->CloseNow(LogLevel::Info, why); });
}
