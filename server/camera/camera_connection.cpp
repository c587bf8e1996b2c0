#include "camera/camera_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>

#include "camera/connection_set.h"
#include "common/log_text.h"
#include "hub/h264_access_unit.h"

namespace asio = boost::asio;

namespace {

constexpr char kArea[] = "camera";

std::string PeerText(const CameraConnection::Socket& socket) {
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
    uint64_t bytes = kRecordBytes + record.payload.size();
    if (record.isAlarmAddress && record.address.hasPictures == 1) {
        for (const auto& picture : record.pictures) {
            bytes += kReplyWordBytes + picture.size();
        }
    }
    return bytes;
}

std::string SecondsText(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", ms / 1000.0);
    return text;
}

RelayMessage RecordWithFrom(RelayMessageType type, const std::string& from) {
    RelayMessage message = MakeMessage(type);
    // Zero-terminated within the 20-byte field.
    std::memcpy(message.text.data(), from.data(), std::min(from.size(), kFromBytes - 1));
    return message;
}

}  // namespace

CameraConnection::CameraConnection(Socket givenSocket, CameraServices& givenServices)
    : socket(std::move(givenSocket)),
      services(givenServices),
      peer(PeerText(this->socket)),
      deadline(this->socket.get_executor()),
      writeDeadline(this->socket.get_executor()) {}

CameraConnection::~CameraConnection() = default;

void CameraConnection::Start() {
    services.connections.Add(shared_from_this());
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(services.limits.sendBufferBytes),
                      ignored);
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::post(socket.get_executor(), [self = shared_from_this()] {
        self->lastRead = Clock::now();
        self->ArmDeadline(self->lastRead +
                          std::chrono::milliseconds(self->services.limits.readLimitMs));
        self->ReadSome();
    });
}

void CameraConnection::ReadSome() {
    socket.async_read_some(
        asio::buffer(readBuffer),
        [self = shared_from_this()](const boost::system::error_code& error, size_t length) {
            self->OnRead(error, length);
        });
}

std::string CameraConnection::WhereInStream() const {
    if (bytesFed != bytesInRecords || uploadUnderWay) {
        return " in the middle of a record";
    }
    if (assembler.StartedAt()) {
        return " in the middle of a picture";
    }
    return "";
}

void CameraConnection::OnRead(const boost::system::error_code& error, size_t length) {
    if (state == State::Closed) {
        return;
    }
    if (error) {
        if (state == State::Lingering) {
            CloseNow(LogLevel::Debug, "closed after its refused login");
        } else if (error == asio::error::eof) {
            CloseNow(state == State::LoggedIn && WhereInStream().empty() ? LogLevel::Info
                                                                         : LogLevel::Warning,
                     "the camera closed the connection" + WhereInStream());
        } else {
            CloseNow(LogLevel::Warning,
                     "the connection broke (" + error.message() + ")" + WhereInStream());
        }
        return;
    }
    lastRead = Clock::now();
    services.counters.cameraBytesIn += length;
    if (state == State::Lingering) {
        ReadSome();  // what comes after the last words is not looked at
        return;
    }
    bytesFed += length;
    const bool sound = parser.Feed(readBuffer.data(), length);
    for (const CameraRecord& record : parser.TakeNew()) {
        bytesInRecords += WireBytes(record);
        HandleRecord(record);
        if (state == State::Closed) {
            return;
        }
        if (state == State::Lingering) {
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
    if (const auto started = assembler.StartedAt();
        started &&
        lastRead - *started > std::chrono::milliseconds(services.limits.pictureLimitMs)) {
        CloseNow(LogLevel::Warning, "a picture that never ends (no last chunk)");
        return;
    }
    ReadSome();
}

void CameraConnection::HandleRecord(const CameraRecord& record) {
    const RelayMessage& message = record.message;
    if (state == State::AwaitingLogin) {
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
            Log(LogLevel::Debug, kArea, "CID %d: keep-alive", cid);
            return;
        case RelayMessageType::VidPacket:
            HandleVidPacket(record);
            return;
        case RelayMessageType::PlayerTimeout:
            Log(LogLevel::Info, kArea, "CID %d: PlayerTimeout for socketID %d", cid,
                message.socketID);
            services.hub.PlayerTimedOut(cid, message.socketID);
            return;
        case RelayMessageType::AlarmUpload:
            uploadUnderWay = true;
            return;
        case RelayMessageType::Login:
            Log(LogLevel::Warning, kArea, "CID %d (%s): a second Login on one connection, ignored",
                cid, peer.c_str());
            return;
        default:
            Log(LogLevel::Debug, kArea, "CID %d: record of type %d ignored", cid, message.type);
            return;
    }
}

void CameraConnection::HandleLogin(const RelayMessage& login) {
    uint8_t words[2 * kReplyWordBytes];
    PutInt32(words, services.protocolVersion);
    const bool wantsCid = login.CidEmpty();
    const size_t replyBytes = wantsCid ? 2 * kReplyWordBytes : kReplyWordBytes;
    // The camera reads a second word exactly when its Login carried no CID, whatever the
    // answer; a refused camera gets 0 there.
    PutInt32(words + kReplyWordBytes, 0);

    if (login.value < services.protocolVersion) {
        Log(LogLevel::Warning, kArea, "%s: login refused: protocol version %d, the relay needs %d",
            peer.c_str(), login.value, services.protocolVersion);
        Queue(words, replyBytes);
        CloseAfterWrites();
        return;
    }
    const char* how = "known";
    if (wantsCid) {
        cid = services.registry.Assign();
        how = "new";
    } else {
        cid = ParseCidText(login.Cid());
        if (cid > 0) {
            switch (services.registry.Claim(cid)) {
                case CameraRegistry::ClaimResult::Known:
                    break;
                case CameraRegistry::ClaimResult::Registered:
                    how = "registered";
                    break;
                case CameraRegistry::ClaimResult::Failed:
                    how = "not stored (database error)";
                    break;
            }
        }
    }
    if (cid <= 0) {
        Log(LogLevel::Warning, kArea, "%s: login failed: %s", peer.c_str(),
            wantsCid
                ? "no CID could be given out"
                : ("CID text \"" + Printable(login.Cid()) + "\" is no positive number").c_str());
        cid = 0;
        Queue(words, replyBytes);
        CloseAfterWrites();
        return;
    }
    state = State::LoggedIn;
    Log(LogLevel::Info, kArea, "CID %d (%s) logged in from %s", cid, how, peer.c_str());
    services.passwords.Remember(cid, login.Password());
    // Online before the reply goes out: a camera that has its answer can be watched. Orders
    // of the hub are posted to this strand, so they follow the reply.
    services.hub.CameraArrived(cid, shared_from_this());
    PutInt32(words + kReplyWordBytes, cid);
    Queue(words, replyBytes);
}

void CameraConnection::HandleVidPacket(const CameraRecord& record) {
    PictureAssembler::Whole whole;
    const auto now = Clock::now();
    const bool wasUnderWay = assembler.StartedAt().has_value();
    switch (assembler.Add(record.message.socketID, record.message.lastPacket != 0, record.payload,
                          now, whole)) {
        case PictureAssembler::Result::Partial:
            if (!wasUnderWay) {
                const auto due = now + std::chrono::milliseconds(services.limits.pictureLimitMs);
                if (due < deadlineAt) {
                    ArmDeadline(due);
                }
            }
            return;
        case PictureAssembler::Result::TooLarge:
            CloseNow(LogLevel::Warning, "a picture beyond 32768 bytes");
            return;
        case PictureAssembler::Result::Complete: {
            Picture picture;
            picture.cid = cid;
            picture.keyframe = IsKeyframe(*whole.bytes);
            picture.accessUnit = std::move(whole.bytes);
            ++services.counters.picturesReceived;
            services.hub.PictureArrived(cid, whole.socketID, std::move(picture));
            return;
        }
    }
}

void CameraConnection::HandleAlarmAddress(const CameraRecord& record) {
    if (!uploadUnderWay) {
        CloseNow(LogLevel::Warning, "an alarm address without an alarm upload");
        return;
    }
    uploadUnderWay = false;
    AlarmUpload upload;
    upload.mailbox = record.address.Mailbox();
    upload.hasPictures = record.address.hasPictures == 1 && record.pictures.size() == 2;
    if (upload.hasPictures) {
        upload.firstPicture = record.pictures[0];
        upload.secondPicture = record.pictures[1];
    }
    if (services.onAlarmUpload) {
        services.onAlarmUpload(cid, peer, std::move(upload));
    }
}

void CameraConnection::Queue(const uint8_t* bytes, size_t length) {
    if (state == State::Closed) {
        return;
    }
    if (queuedBytes + length > static_cast<size_t>(services.limits.queueLimitBytes)) {
        CloseNow(LogLevel::Warning, "it does not read what the relay sends");
        return;
    }
    writeQueue.emplace_back(bytes, bytes + length);
    queuedBytes += length;
    if (!writing) {
        WriteNext();
    }
}

void CameraConnection::QueueRecord(const RelayMessage& message) {
    const RecordBytes bytes = PackRelayMessage(message);
    Queue(bytes.data(), bytes.size());
}

void CameraConnection::WriteNext() {
    if (writeQueue.empty()) {
        writing = false;
        writeDeadline.cancel();
        if (halfCloseWhenWritten) {
            boost::system::error_code ignored;
            socket.shutdown(asio::socket_base::shutdown_send, ignored);
        }
        return;
    }
    writing = true;
    // Each message has its own limit, so a camera that reads slowly but steadily is kept.
    writeDeadline.expires_after(std::chrono::milliseconds(services.limits.writeLimitMs));
    writeDeadline.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && self->writing && self->state != State::Closed) {
            self->CloseNow(LogLevel::Warning, "a write did not finish in time");
        }
    });
    asio::async_write(socket, asio::buffer(writeQueue.front()),
                      [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                          if (self->state == State::Closed) {
                              return;
                          }
                          if (error) {
                              self->CloseNow(LogLevel::Warning,
                                             "a write failed (" + error.message() + ")");
                              return;
                          }
                          self->services.counters.cameraBytesOut += self->writeQueue.front().size();
                          self->queuedBytes -= self->writeQueue.front().size();
                          self->writeQueue.pop_front();
                          self->WriteNext();
                      });
}

void CameraConnection::CloseAfterWrites() {
    if (state == State::Closed) {
        return;
    }
    state = State::Lingering;
    halfCloseWhenWritten = true;
    if (!writing) {
        boost::system::error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
    }
    lingerUntil = Clock::now() + std::chrono::milliseconds(services.limits.lingerMs);
    ArmDeadline(lingerUntil);
}

void CameraConnection::ArmDeadline(Clock::time_point when) {
    deadlineAt = when;
    deadline.expires_at(when);
    deadline.async_wait([self = shared_from_this(), when](const boost::system::error_code& error) {
        if (!error && self->deadlineAt == when) {
            self->OnDeadline();
        }
    });
}

void CameraConnection::OnDeadline() {
    if (state == State::Closed) {
        return;
    }
    const auto now = Clock::now();
    if (state == State::Lingering) {
        if (now >= lingerUntil) {
            CloseNow(LogLevel::Debug, "closed after its refused login");
        } else {
            ArmDeadline(lingerUntil);
        }
        return;
    }
    const auto silentUntil = lastRead + std::chrono::milliseconds(services.limits.readLimitMs);
    if (now >= silentUntil) {
        CloseNow(LogLevel::Warning, "nothing came for " + SecondsText(services.limits.readLimitMs) +
                                        " s" + WhereInStream());
        return;
    }
    Clock::time_point next = silentUntil;
    if (const auto started = assembler.StartedAt()) {
        const auto pictureDue =
            *started + std::chrono::milliseconds(services.limits.pictureLimitMs);
        if (now >= pictureDue) {
            CloseNow(LogLevel::Warning, "a picture that never ends (no last chunk)");
            return;
        }
        next = std::min(next, pictureDue);
    }
    ArmDeadline(next);
}

void CameraConnection::CloseNow(LogLevel level, const std::string& why) {
    if (state == State::Closed) {
        return;
    }
    const bool wasLoggedIn = state == State::LoggedIn;
    state = State::Closed;
    if (cid > 0) {
        Log(level, kArea, "CID %d (%s): closed: %s", cid, peer.c_str(), why.c_str());
    } else {
        Log(level, kArea, "%s: closed: %s", peer.c_str(), why.c_str());
    }
    boost::system::error_code ignored;
    deadline.cancel();
    writeDeadline.cancel();
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
    writeQueue.clear();
    queuedBytes = 0;
    if (wasLoggedIn) {
        services.hub.CameraLeft(cid, this);
        services.registry.Seen(cid);
    }
    services.connections.Remove(this);
}

void CameraConnection::SendStartStream(int32_t socketID, const std::string& from) {
    asio::post(socket.get_executor(), [self = shared_from_this(), socketID, from] {
        if (self->state != State::LoggedIn) {
            return;
        }
        RelayMessage message = RecordWithFrom(RelayMessageType::StartStream, from);
        message.socketID = socketID;
        self->QueueRecord(message);
    });
}

void CameraConnection::SendStopStream(const std::string& from) {
    asio::post(socket.get_executor(), [self = shared_from_this(), from] {
        if (self->state == State::LoggedIn) {
            self->QueueRecord(RecordWithFrom(RelayMessageType::StopStream, from));
        }
    });
}

void CameraConnection::SendPlayerKeepAlive() {
    asio::post(socket.get_executor(), [self = shared_from_this()] {
        if (self->state == State::LoggedIn) {
            self->QueueRecord(MakeMessage(RelayMessageType::PlayerKeepAlive));
        }
    });
}

void CameraConnection::SendRemoteShutdown() {
    asio::post(socket.get_executor(), [self = shared_from_this()] {
        if (self->state == State::LoggedIn) {
            self->QueueRecord(MakeMessage(RelayMessageType::RemoteShutdown));
        }
    });
}

void CameraConnection::Close(const std::string& why) {
    asio::post(socket.get_executor(),
               [self = shared_from_this(), why] { self->CloseNow(LogLevel::Info, why); });
}
