// One camera's TCP connection: reads its records on the connection's strand, answers the
// login, reports pictures, timeouts and alarm uploads, and writes what the hub asks for.
// Plain TCP or TLS (the camera port for the internet): the same records either way, with the
// same limits; the TLS handshake belongs to the time a connection has for its first record.
//
// Everything is bounded: the read buffer, the bytes queued for writing, the time to the whole
// first record, the time without a byte from the camera, the time a write may take and the time
// one picture may take. A camera that breaks a rule loses its own connection, logged with the
// reason; nothing else changes.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/camera_options.h"
#include "camera/hd_tickets.h"
#include "camera/port_stream.h"
#include "common/log_text.h"
#include "common/relay_counters.h"
#include "hub/camera_link.h"
#include "hub/hub.h"
#include "hub/picture_assembler.h"
#include "protocol/alarm_upload_bytes.h"
#include "protocol/camera_stream.h"
#include "store/alarm_store.h"
#include "store/cid_registry.h"
#include "store/password_keeper.h"

class ConnectionSet;
struct HdServices;

// An alarm upload, with its pictures at full size when the camera sent them on its HD
// connection (both empty otherwise).
using AlarmUploadHandler = std::function<void(int32_t cid, const std::string& peer,
                                              AlarmUpload upload, FullSizePictures full)>;

// What every camera connection of a server shares.
struct CameraServices {
    CameraRegistry& registry;
    PasswordKeeper& passwords;
    HubCameraSide& hub;
    AlarmUploadHandler onAlarmUpload;
    ConnectionSet& connections;
    int32_t protocolVersion = kProtocolVersion;
    CameraConnectionLimits limits;
    RelayCounters& counters;
    // The HD live path; none: no HdOffer, and an HdHello is no Login.
    HdServices* hd = nullptr;
};

class CameraConnection : public CameraLink,
                         public HdTicketHolder,
                         public std::enable_shared_from_this<CameraConnection> {
  public:
    // Made on a strand of its own: every handler of this connection runs on it.
    explicit CameraConnection(PortStream stream, CameraServices& services);
    ~CameraConnection() override;

    void Start();

    void SendStartStream(int32_t socketID, const std::string& from) override;
    void SendStopStream(const std::string& from) override;
    void SendPlayerKeepAlive() override;
    void SendRemoteShutdown() override;
    void Close(const std::string& why) override;
    std::string Peer() const override { return peer_; }

    // Called on the HD connection's strand.
    bool AttachHd(const std::shared_ptr<CameraLink>& hd) override;
    void HdEnded(std::chrono::milliseconds lasted) override;

  private:
    using Clock = std::chrono::steady_clock;
    enum class State { AwaitingLogin, LoggedIn, Lingering, Closed };

    void Handshake();
    void ReadSome();
    void OnRead(const boost::system::error_code& error, size_t length);
    void HandleRecord(const CameraRecord& record);
    void HandleLogin(const RelayMessage& login);
    void HandleVidPacket(const CameraRecord& record);
    void HandleAlarmAddress(const CameraRecord& record);
    // Logs why, then ends the connection at once.
    void CloseNow(LogLevel level, const std::string& why);
    // Sends what is queued, then half-closes and waits a little for the camera to close.
    void CloseAfterWrites();
    void Queue(const uint8_t* bytes, size_t length);
    void QueueRecord(const RelayMessage& message);
    void WriteNext();
    void ArmDeadline(Clock::time_point when);
    void OnDeadline();
    std::string WhereInStream() const;
    // A new ticket in an HdOffer.
    void OfferHd();
    // The first record was HdHello: the socket becomes an HD connection.
    void HandOverToHd(const CameraRecord& hello, std::vector<uint8_t> more);

    PortStream stream_;
    CameraServices& services_;
    const std::string peer_;
    boost::asio::steady_timer deadline_;
    Clock::time_point deadlineAt_;
    boost::asio::steady_timer writeDeadline_;

    State state_ = State::AwaitingLogin;
    int32_t cid_ = 0;
    std::array<uint8_t, 2048> readBuffer_;
    CameraStreamParser parser_{false};
    uint64_t bytesFed_ = 0;
    uint64_t bytesInRecords_ = 0;
    bool uploadUnderWay_ = false;
    PictureAssembler assembler_;
    Clock::time_point lastRead_;
    Clock::time_point lingerUntil_;
    Clock::time_point firstRecordDue_;

    std::string hdTicket_;
    boost::asio::steady_timer reoffer_;
    int hdQuickEnds_ = 0;
    std::mutex hdLock_;
    bool hdAllowed_ = false;  // from the login until the connection ends
    std::weak_ptr<CameraLink> hd_;

    std::deque<std::vector<uint8_t>> writeQueue_;
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool halfCloseWhenWritten_ = false;
};
