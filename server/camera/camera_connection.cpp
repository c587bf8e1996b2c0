/*
 * Serves one camera connection, plain or TLS, from its Login to its end. Bytes go from ReadSome
 * through the parser to HandleRecord, which passes pictures to the hub and alarms to the upload
 * handler; answers and orders leave through one write queue. The state goes from AwaitingLogin to
 * LoggedIn, or to Lingering after a refusal, and ends in Closed. Apart from the fields under
 * hdLock_, the state is touched on the stream's executor, so calls from elsewhere are posted
 * there. Pending handlers hold a shared_ptr to the connection, which must therefore be owned by
 * one before Start.
 */
#include "camera/camera_connection.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>

#include "camera/connection_set.h"
#include "camera/hd_connection.h"
#include "common/log_text.h"
#include "hub/h264_access_unit.h"

namespace asio = boost::asio;

namespace {

constexpr char kArea[] = "camera";

std::string PeerText(const PortStream::Socket& socket) {
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) {
        return "?";
    }
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The bytes a record took on the wire, so that a connection that ends can tell whether it
// ended between records or inside one.
uint64_t WireBytes(const CameraRecord& record) {
    // An alarm address with pictures of 1000 and 2000 bytes adds 3000 bytes and two words to its
    // fixed part, as each picture brings one word besides its bytes. This must match what the
    // parser consumes, or WhereInStream and the hand-over to HD go wrong.
    uint64_t bytes = kRecordBytes + record.payload.size();
    if (record.isAlarmAddress && record.address.hasPictures == 1) {
        for (const auto& picture : record.pictures) {
            bytes += kReplyWordBytes + picture.size();
        }
    }
    return bytes;
}

// %g drops needless zeros: 30000 gives "30" and 1500 gives "1.5".
std::string SecondsText(int ms) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%g", ms / 1000.0);
    return text;
}

// A name longer than the field is cut: of 25 bytes the first 19 are sent. The copy writes no zero
// itself, so the ending rests on the text as MakeMessage hands it over.
RelayMessage RecordWithFrom(RelayMessageType type, const std::string& from) {
    RelayMessage message = MakeMessage(type);
    // Zero-terminated within the 20-byte field.
    std::memcpy(message.text.data(), from.data(), std::min(from.size(), kFromBytes - 1));
    return message;
}

}  // namespace

// The peer's text is taken now, since a socket that has closed can no longer tell it and the
// closing log line needs it. The three timers share the stream's executor, so their handlers do
// not run beside the reads.
CameraConnection::CameraConnection(PortStream stream, CameraServices& services)
    : stream_(std::move(stream)),
      services_(services),
      peer_(PeerText(stream_.Lowest())),
      deadline_(stream_.get_executor()),
      writeDeadline_(stream_.get_executor()),
      reoffer_(stream_.get_executor()) {}

CameraConnection::~CameraConnection() = default;

void CameraConnection::Start() {
    services_.connections.Add(shared_from_this());
    boost::system::error_code ignored;
    // Failures to set the socket options are ignored: the connection works without them, only less
    // well tuned.
    stream_.Lowest().set_option(
        asio::socket_base::send_buffer_size(services_.limits.sendBufferBytes), ignored);
    stream_.Lowest().set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        self->lastRead_ = Clock::now();
        // Counted from the start and not moved by later bytes, so a TLS handshake and a Login that
        // trickles in share this one limit. With 10 s for the first record and 30 s of allowed
        // silence, the first deadline is at 10 s.
        self->firstRecordDue_ =
            self->lastRead_ + std::chrono::milliseconds(self->services_.limits.firstRecordLimitMs);
        self->ArmDeadline(std::min(
            self->firstRecordDue_,
            self->lastRead_ + std::chrono::milliseconds(self->services_.limits.readLimitMs)));
        if (self->stream_.Secure()) {
            self->Handshake();
        } else {
            self->ReadSome();
        }
    });
}

void CameraConnection::Handshake() {
    stream_.Handshake([self = shared_from_this()](const boost::system::error_code& error) {
        // The deadline may have closed the connection while the handshake was under way; its
        // handler still arrives and must then do nothing.
        if (self->state_ == State::Closed) {
            return;
        }
        if (error) {
            // Scanners and old clients: not worth more than a debug line.
            self->CloseNow(LogLevel::Debug, "TLS handshake failed (" + error.message() + ")");
            return;
        }
        self->ReadSome();
    });
}

// One read is pending at a time, and the next is asked for once the records of the last have been
// handled. readBuffer_ can so be reused, and a camera that sends faster than it is served is held
// back by TCP.
void CameraConnection::ReadSome() {
    stream_.ReadSome(asio::buffer(readBuffer_),
                     [self = shared_from_this()](const boost::system::error_code& error,
                                                 size_t length) { self->OnRead(error, length); });
}

// Compares the bytes given to the parser with those of the records taken from it. If 150 bytes
// were fed and one record of 100 is done, 50 belong to an unfinished one. An AlarmUpload whose
// address has not come counts as unfinished too.
std::string CameraConnection::WhereInStream() const {
    if (bytesFed_ != bytesInRecords_ || uploadUnderWay_) {
        return " in the middle of a record";
    }
    if (assembler_.StartedAt()) {
        return " in the middle of a picture";
    }
    return "";
}

void CameraConnection::OnRead(const boost::system::error_code& error, size_t length) {
    if (state_ == State::Closed) {
        return;
    }
    if (error) {
        if (state_ == State::Lingering) {
            CloseNow(LogLevel::Debug, "closed after its refused login");
        } else if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
            CloseNow(state_ == State::LoggedIn && WhereInStream().empty() ? LogLevel::Info
                                                                          : LogLevel::Warning,
                     "the camera closed the connection" + WhereInStream());
        } else {
            CloseNow(LogLevel::Warning,
                     "the connection broke (" + error.message() + ")" + WhereInStream());
        }
        return;
    }
    // The timer is not armed again for every read; OnDeadline works out the new limit from this
    // time when it fires.
    lastRead_ = Clock::now();
    services_.counters.cameraBytesIn += length;
    if (state_ == State::Lingering) {
        // Reading must go on all the same: it is how the camera's own close is noticed, and
        // closing a socket with unread bytes can reset the connection and lose the reply.
        ReadSome();  // what comes after the last words is not looked at
        return;
    }
    bytesFed_ += length;
    // The verdict is looked at after the loop, so the records the parser did finish are still
    // handled before the connection is closed for bad bytes.
    const bool sound = parser_.Feed(readBuffer_.data(), length);
    for (const CameraRecord& record : parser_.TakeNew()) {
        bytesInRecords_ += WireBytes(record);
        if (state_ == State::AwaitingLogin && record.message.Is(RelayMessageType::HdHello) &&
            services_.hd != nullptr) {
            // What came after the hello in this read belongs to the HD connection.
            const size_t more = static_cast<size_t>(bytesFed_ - bytesInRecords_);
            // Example: a read of 300 bytes completes the hello and 40 fed bytes lie beyond it, so
            // the last 40 of the buffer go along. They go as raw bytes, even if the parser has
            // already made records of them. No read may follow here, as the stream has moved away.
            HandOverToHd(record, std::vector<uint8_t>(readBuffer_.begin() + (length - more),
                                                      readBuffer_.begin() + length));
            return;
        }
        HandleRecord(record);
        // A record can end the connection, for instance a Logout; the records behind it in the
        // same read are then dropped.
        if (state_ == State::Closed) {
            return;
        }
        if (state_ == State::Lingering) {
            ReadSome();
            return;
        }
    }
    if (!sound) {
        CloseNow(LogLevel::Warning,
                 "its bytes are no records (a VidPacket beyond 1024 bytes or a picture beyond "
                 "32768 bytes)");
        return;
    }
    // Checked on reads as well as by the timer: a camera that keeps sending chunks without a last
    // one is not silent, so the read limit would not catch it.
    if (const auto started = assembler_.StartedAt();
        started &&
        lastRead_ - *started > std::chrono::milliseconds(services_.limits.pictureLimitMs)) {
        CloseNow(LogLevel::Warning, "a picture that never ends (no last chunk)");
        return;
    }
    ReadSome();
}

// Before the login a Login is the one record accepted here. Afterwards alarm addresses are told by
// the parser's flag and not by the message type, so they are taken out ahead of the switch.
void CameraConnection::HandleRecord(const CameraRecord& record) {
    const RelayMessage& message = record.message;
    if (state_ == State::AwaitingLogin) {
        if (record.isAlarmAddress || !message.Is(RelayMessageType::Login)) {
            CloseNow(LogLevel::Warning,
                     "its first record is no Login (type " + std::to_string(message.type) + ")");
            return;
        }
        HandleLogin(message);
        return;
    }
    if (record.isAlarmAddress) {
        HandleAlarmAddress(record);
        return;
    }
    switch (static_cast<RelayMessageType>(message.type)) {
        case RelayMessageType::Logout:
            CloseNow(LogLevel::Info, "logged out");
            return;
        case RelayMessageType::CameraKeepAlive:
            Log(LogLevel::Debug, kArea, "CID %d: keep-alive", cid_);
            return;
        case RelayMessageType::VidPacket:
            HandleVidPacket(record);
            return;
        case RelayMessageType::PlayerTimeout:
            Log(LogLevel::Info, kArea, "CID %d: PlayerTimeout for socketID %d", cid_,
                message.socketID);
            services_.hub.PlayerTimedOut(cid_, message.socketID);
            return;
        case RelayMessageType::AlarmUpload:
            // Just notes that an upload has begun; the mailbox and the pictures come with the
            // alarm address, which is refused without this flag.
            uploadUnderWay_ = true;
            return;
        case RelayMessageType::Login:
            Log(LogLevel::Warning, kArea, "CID %d (%s): a second Login on one connection, ignored",
                cid_, peer_.c_str());
            return;
        // Unknown types do not end the connection, so a camera may send records this relay has no
        // use for.
        default:
            Log(LogLevel::Debug, kArea, "CID %d: record of type %d ignored", cid_, message.type);
            return;
    }
}

// Answers with the relay's protocol version and, if the Login carried no CID, a second word with
// the CID given out. A new camera that gets CID 17 reads the version and 17; one that logs in as
// 17 reads the version alone. A refusal still sends its reply and then lingers, so that the camera
// can read it.
void CameraConnection::HandleLogin(const RelayMessage& login) {
    uint8_t words[2 * kReplyWordBytes];
    PutInt32(words, services_.protocolVersion);
    const bool wantsCid = login.CidEmpty();
    const size_t replyBytes = wantsCid ? 2 * kReplyWordBytes : kReplyWordBytes;
    // The camera reads a second word exactly when its Login carried no CID, whatever the
    // answer; a refused camera gets 0 there.
    PutInt32(words + kReplyWordBytes, 0);

    // A newer camera is accepted: if the relay needs 5, then 5 and 6 pass and 4 is refused, with
    // the 5 in the reply telling it why.
    if (login.value < services_.protocolVersion) {
        Log(LogLevel::Warning, kArea, "%s: login refused: protocol version %d, the relay needs %d",
            peer_.c_str(), login.value, services_.protocolVersion);
        Queue(words, replyBytes);
        CloseAfterWrites();
        return;
    }
    const char* how = "known";
    if (wantsCid) {
        cid_ = services_.registry.Assign();
        how = "new";
    } else {
        cid_ = ParseCidText(login.Cid());
        if (cid_ > 0) {
            switch (services_.registry.Claim(cid_)) {
                case CameraRegistry::ClaimResult::Known:
                    break;
                case CameraRegistry::ClaimResult::Registered:
                    how = "registered";
                    break;
                // A database error does not keep the camera out; it is logged in with the CID it
                // named.
                case CameraRegistry::ClaimResult::Failed:
                    how = "not stored (database error)";
                    break;
            }
        }
    }
    // Catches both a failed assignment and a CID text that is no positive number. cid_ goes back
    // to 0 so that the closing log line names the peer and not a meaningless CID.
    if (cid_ <= 0) {
        Log(LogLevel::Warning, kArea, "%s: login failed: %s", peer_.c_str(),
            wantsCid
                ? "no CID could be given out"
                : ("CID text \"" + Printable(login.Cid()) + "\" is no positive number").c_str());
        cid_ = 0;
        Queue(words, replyBytes);
        CloseAfterWrites();
        return;
    }
    // Set before the hub hears of the camera, because orders are dropped in any other state.
    state_ = State::LoggedIn;
    Log(LogLevel::Info, kArea, "CID %d (%s) logged in from %s%s", cid_, how, peer_.c_str(),
        stream_.Secure() ? " over TLS" : "");
    services_.passwords.Remember(cid_, login.Password());
    // Online before the reply goes out: a camera that has its answer can be watched. Orders
    // of the hub are posted to this strand, so they follow the reply.
    services_.hub.CameraArrived(cid_, shared_from_this());
    PutInt32(words + kReplyWordBytes, cid_);
    Queue(words, replyBytes);
    if (services_.hd != nullptr) {
        {
            std::lock_guard guard(hdLock_);
            // Allowed before the ticket is sent, so that an HD connection that presents it at once
            // is not turned away by AttachHd. The offer is queued after the login reply and
            // reaches the camera in that order.
            hdAllowed_ = true;
        }
        OfferHd();
    }
}

// The earlier ticket is revoked first, so one ticket per login is open at a time. The new one
// holds a weak pointer and does not keep this connection alive.
void CameraConnection::OfferHd() {
    services_.hd->tickets.Revoke(hdTicket_);
    hdTicket_ = services_.hd->tickets.Issue(cid_, weak_from_this());
    const RecordBytes offer = PackHdOffer(HdOffer{kHdVersion, hdTicket_});
    Queue(offer.data(), offer.size());
    Log(LogLevel::Debug, kArea, "CID %d: HD offered", cid_);
}

// Ends this object without CloseNow, which would close the stream that has to live on. With state_
// at Closed, handlers still queued leave the moved stream alone. No write can be pending, because
// nothing is queued before the login.
void CameraConnection::HandOverToHd(const CameraRecord& hello, std::vector<uint8_t> more) {
    state_ = State::Closed;
    deadline_.cancel();
    writeDeadline_.cancel();
    services_.connections.Remove(this);
    std::make_shared<HdConnection>(std::move(stream_), *services_.hd,
                                   UnpackHdHello(hello.bytes.data()), std::move(more))
        ->Start();
}

// Answers its caller at once and so takes the lock instead of posting. Either CloseNow finds the
// link stored here and closes it, or this finds hdAllowed_ false; an HD connection cannot slip in
// between and outlast its login.
bool CameraConnection::AttachHd(const std::shared_ptr<CameraLink>& hd) {
    std::lock_guard guard(hdLock_);
    if (!hdAllowed_) {
        return false;
    }
    hd_ = hd;
    return true;
}

void CameraConnection::HdEnded(std::chrono::milliseconds lasted) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), lasted] {
        if (self->state_ != State::LoggedIn || self->services_.hd == nullptr) {
            return;
        }
        // A camera whose HD connection ends soon after it began is offered HD ever more rarely.
        self->hdQuickEnds_ =
            lasted < std::chrono::minutes(1) ? std::min(self->hdQuickEnds_ + 1, 6) : 0;
        // With reofferMs at 1000, a first quick end waits 2 s, the next 4 s, and so on up to 64 s
        // at the cap of 6. A connection that lasted a minute or more brings the wait back to 1 s.
        // Setting the timer again cancels a wait still pending, so offers do not pile up.
        const int delayMs = self->services_.hd->limits.reofferMs << self->hdQuickEnds_;
        self->reoffer_.expires_after(std::chrono::milliseconds(delayMs));
        self->reoffer_.async_wait([self](const boost::system::error_code& error) {
            if (!error && self->state_ == State::LoggedIn) {
                self->OfferHd();
            }
        });
    });
}

void CameraConnection::HandleVidPacket(const CameraRecord& record) {
    PictureAssembler::Whole whole;
    const auto now = Clock::now();
    // Taken before Add, which may itself begin a picture.
    const bool wasUnderWay = assembler_.StartedAt().has_value();
    switch (assembler_.Add(record.message.socketID, record.message.lastPacket != 0, record.payload,
                           now, whole)) {
        case PictureAssembler::Result::Partial:
            // The first chunk alone sets the picture's limit; later ones do not extend it. If the
            // timer stands 30 s away and a picture may take 10 s, it is brought forward to 10 s; a
            // timer that fires sooner is left, since OnDeadline then takes the picture into
            // account.
            if (!wasUnderWay) {
                const auto due = now + std::chrono::milliseconds(services_.limits.pictureLimitMs);
                if (due < deadlineAt_) {
                    ArmDeadline(due);
                }
            }
            return;
        case PictureAssembler::Result::TooLarge:
            CloseNow(LogLevel::Warning, "a picture beyond 32768 bytes");
            return;
        case PictureAssembler::Result::Complete: {
            Picture picture;
            picture.cid = cid_;
            // Must be read before the next line moves the bytes away.
            picture.keyframe = IsKeyframe(*whole.bytes);
            picture.accessUnit = std::move(whole.bytes);
            ++services_.counters.picturesReceived;
            services_.hub.PictureArrived(cid_, whole.socketID, std::move(picture));
            return;
        }
    }
}

// Completes the upload announced by an AlarmUpload record and passes it on, at once or after the
// full-size pictures have been looked for.
void CameraConnection::HandleAlarmAddress(const CameraRecord& record) {
    if (!uploadUnderWay_) {
        CloseNow(LogLevel::Warning, "an alarm address without an alarm upload");
        return;
    }
    // Cleared so that a further address needs an AlarmUpload of its own.
    uploadUnderWay_ = false;
    // Nor a test send: whether pictures follow is not known, so neither is what comes next.
    if (record.address.hasPictures != 0 && record.address.hasPictures != 1) {
        CloseNow(LogLevel::Warning, "an alarm upload with hasPictures " +
                                        std::to_string(record.address.hasPictures) +
                                        " (only 0 and 1 are valid), refused");
        return;
    }
    AlarmUpload upload;
    upload.mailbox = record.address.Mailbox();
    // Both pictures or none: with fewer than two the alarm still goes out, just without pictures.
    upload.hasPictures = record.address.hasPictures == 1 && record.pictures.size() == 2;
    if (upload.hasPictures) {
        upload.firstPicture = record.pictures[0];
        upload.secondPicture = record.pictures[1];
    }
    if (!services_.onAlarmUpload) {
        return;
    }
    // With no HD service, or no pictures to match, there is nothing to wait for, and the full-size
    // pair is passed empty.
    if (services_.hd == nullptr || !upload.hasPictures) {
        services_.onAlarmUpload(cid_, peer_, std::move(upload), FullSizePictures{});
        return;
    }
    // The same pictures at full size may come, or be coming, on the HD connection.
    bool hdAttached = false;
    {
        std::lock_guard guard(hdLock_);
        hdAttached = !hd_.expired();
    }
    // The callback holds copies of what it needs and not this connection, so it still works if the
    // camera has gone by then. It moves the upload out and must therefore run no more than once.
    // Without a pair the alarm goes on with the small pictures.
    services_.hd->alarmPairs.Claim(
        cid_, hdAttached,
        [handler = services_.onAlarmUpload, cid = cid_, peer = peer_,
         upload = std::move(upload)](std::optional<FullSizePair> pair) mutable {
            FullSizePictures full;
            if (pair) {
                full.before = std::move(pair->before);
                full.after = std::move(pair->after);
            }
            handler(cid, peer, std::move(upload), std::move(full));
        });
}

// The bytes are copied, so callers may pass a local buffer. The message being written counts until
// it is done: with a limit of 4096 and 4000 queued, 96 more fit and 97 close the connection, which
// keeps a camera that does not read from filling the memory.
void CameraConnection::Queue(const uint8_t* bytes, size_t length) {
    if (state_ == State::Closed) {
        return;
    }
    if (queuedBytes_ + length > static_cast<size_t>(services_.limits.queueLimitBytes)) {
        CloseNow(LogLevel::Warning, "it does not read what the relay sends");
        return;
    }
    writeQueue_.emplace_back(bytes, bytes + length);
    queuedBytes_ += length;
    // Two writes on one stream at once could mix their bytes, so while one runs the message just
    // waits for WriteNext.
    if (!writing_) {
        WriteNext();
    }
}

void CameraConnection::QueueRecord(const RelayMessage& message) {
    const RecordBytes bytes = PackRelayMessage(message);
    Queue(bytes.data(), bytes.size());
}

// Sends the front message and calls itself from the write's handler until the queue is empty. The
// message stays in the queue meanwhile, because the write uses its memory.
void CameraConnection::WriteNext() {
    if (writeQueue_.empty()) {
        writing_ = false;
        writeDeadline_.cancel();
        // The refusal has now been sent; closing the sending half tells the camera that nothing
        // more comes, while its own bytes can still be read.
        if (halfCloseWhenWritten_) {
            boost::system::error_code ignored;
            stream_.Lowest().shutdown(asio::socket_base::shutdown_send, ignored);
        }
        return;
    }
    writing_ = true;
    // Each message has its own limit, so a camera that reads slowly but steadily is kept.
    writeDeadline_.expires_after(std::chrono::milliseconds(services_.limits.writeLimitMs));
    writeDeadline_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && self->writing_ && self->state_ != State::Closed) {
            self->CloseNow(LogLevel::Warning, "a write did not finish in time");
        }
    });
    stream_.Write(asio::buffer(writeQueue_.front()),
                  [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                      if (self->state_ == State::Closed) {
                          return;
                      }
                      if (error) {
                          self->CloseNow(LogLevel::Warning,
                                         "a write failed (" + error.message() + ")");
                          return;
                      }
                      self->services_.counters.cameraBytesOut += self->writeQueue_.front().size();
                      self->queuedBytes_ -= self->writeQueue_.front().size();
                      self->writeQueue_.pop_front();
                      self->WriteNext();
                  });
}

// Ends a refused login without cutting off its reply: the sending half closes after the last
// write, here if none is running and otherwise in WriteNext. The rest closes when the camera does,
// or after lingerMs.
void CameraConnection::CloseAfterWrites() {
    if (state_ == State::Closed) {
        return;
    }
    state_ = State::Lingering;
    halfCloseWhenWritten_ = true;
    if (!writing_) {
        boost::system::error_code ignored;
        stream_.Lowest().shutdown(asio::socket_base::shutdown_send, ignored);
    }
    lingerUntil_ = Clock::now() + std::chrono::milliseconds(services_.limits.lingerMs);
    ArmDeadline(lingerUntil_);
}

// One timer serves the login, silence, picture and linger limits. Arming it cancels the earlier
// wait, but a handler already queued still arrives without an error; comparing its time with
// deadlineAt_ weeds it out.
void CameraConnection::ArmDeadline(Clock::time_point when) {
    deadlineAt_ = when;
    deadline_.expires_at(when);
    deadline_.async_wait([self = shared_from_this(), when](const boost::system::error_code& error) {
        if (!error && self->deadlineAt_ == when) {
            self->OnDeadline();
        }
    });
}

// Finds out which limit has really passed and otherwise arms the timer for the next one. With 30 s
// of allowed silence and the last read at 20 s, a timer that fires at 30 s is set again for 50 s.
void CameraConnection::OnDeadline() {
    if (state_ == State::Closed) {
        return;
    }
    const auto now = Clock::now();
    if (state_ == State::Lingering) {
        if (now >= lingerUntil_) {
            CloseNow(LogLevel::Debug, "closed after its refused login");
        } else {
            ArmDeadline(lingerUntil_);
        }
        return;
    }
    // Tested apart from the silence below, as a peer that sends a byte now and then is not silent
    // and could otherwise put off its Login forever.
    if (state_ == State::AwaitingLogin && now >= firstRecordDue_) {
        CloseNow(LogLevel::Warning,
                 "no Login within " + SecondsText(services_.limits.firstRecordLimitMs) + " s");
        return;
    }
    const auto silentUntil = lastRead_ + std::chrono::milliseconds(services_.limits.readLimitMs);
    if (now >= silentUntil) {
        CloseNow(LogLevel::Warning, "nothing came for " +
                                        SecondsText(services_.limits.readLimitMs) + " s" +
                                        WhereInStream());
        return;
    }
    // The earliest of the limits that apply now; one that is added later must be included here, or
    // it is noticed too late.
    Clock::time_point next = silentUntil;
    if (state_ == State::AwaitingLogin) {
        next = std::min(next, firstRecordDue_);
    }
    if (const auto started = assembler_.StartedAt()) {
        const auto pictureDue =
            *started + std::chrono::milliseconds(services_.limits.pictureLimitMs);
        if (now >= pictureDue) {
            CloseNow(LogLevel::Warning, "a picture that never ends (no last chunk)");
            return;
        }
        next = std::min(next, pictureDue);
    }
    ArmDeadline(next);
}

// Closes for good; a second call does nothing. state_ is set first, so that handlers ended by the
// cancels and by the closed stream find Closed and return. The hub and the registry are told near
// the end, when the socket is already shut.
void CameraConnection::CloseNow(LogLevel level, const std::string& why) {
    if (state_ == State::Closed) {
        return;
    }
    const bool wasLoggedIn = state_ == State::LoggedIn;
    state_ = State::Closed;
    if (cid_ > 0) {
        Log(level, kArea, "CID %d (%s): closed: %s", cid_, peer_.c_str(), why.c_str());
    } else {
        Log(level, kArea, "%s: closed: %s", peer_.c_str(), why.c_str());
    }
    deadline_.cancel();
    writeDeadline_.cancel();
    stream_.Close();
    writeQueue_.clear();
    queuedBytes_ = 0;
    if (services_.hd != nullptr) {
        reoffer_.cancel();
        services_.hd->tickets.Revoke(hdTicket_);
        std::shared_ptr<CameraLink> hd;
        {
            std::lock_guard guard(hdLock_);
            hdAllowed_ = false;
            hd = hd_.lock();
            hd_.reset();
        }
        // Called after hdLock_ is released, so that the lock is not held while the other
        // connection's code runs.
        if (hd) {
            hd->Close("its login ended");
        }
    }
    // A refused login was not reported to the hub, so it is not reported as leaving. The hub also
    // gets this pointer, since the same CID may have logged in on another connection meanwhile.
    if (wasLoggedIn) {
        services_.hub.CameraLeft(cid_, this);
        services_.registry.Seen(cid_);
    }
    services_.connections.Remove(this);
}

// Like the other orders below, returns before anything is sent. The state is checked inside the
// posted handler, because the connection may close between the call and its turn; the order is
// then dropped without a word to the caller. The name is captured by value, as the caller's string
// may be gone by then.
void CameraConnection::SendStartStream(int32_t socketID, const std::string& from) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), socketID, from] {
        if (self->state_ != State::LoggedIn) {
            return;
        }
        RelayMessage message = RecordWithFrom(RelayMessageType::StartStream, from);
        message.socketID = socketID;
        self->QueueRecord(message);
    });
}

void CameraConnection::SendStopStream(const std::string& from) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), from] {
        if (self->state_ == State::LoggedIn) {
            self->QueueRecord(RecordWithFrom(RelayMessageType::StopStream, from));
        }
    });
}

void CameraConnection::SendPlayerKeepAlive() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->state_ == State::LoggedIn) {
            self->QueueRecord(MakeMessage(RelayMessageType::PlayerKeepAlive));
        }
    });
}

void CameraConnection::SendRemoteShutdown() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->state_ == State::LoggedIn) {
            self->QueueRecord(MakeMessage(RelayMessageType::RemoteShutdown));
        }
    });
}

// Posted, so the connection may still be open when this returns; CloseNow must run on the stream's
// executor, where the reads and writes it ends are handled.
void CameraConnection::Close(const std::string& why) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), why] { self->CloseNow(LogLevel::Info, why); });
}
