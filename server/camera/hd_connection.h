// A camera's second connection, the HD live path: it began with HdHello on the camera port (the
// camera connection that read it hands its stream over: plain or TLS, with its address's
// place), is tied by the ticket to the login that
// got it, and ends with that login. Its frames go to the HD hub as they are, never decoded; its
// full-size alarm pictures wait for the login's alarm upload.
//
// Bounded like the login's connection: a record's payload (1 MiB video, 2 MiB picture) and the
// time it may take, 90 s of silence, the time a write may take, and the few records queued for
// the camera. A camera that breaks a rule loses this connection only; its login stays.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "camera/hd_alarm_pairs.h"
#include "camera/hd_options.h"
#include "camera/hd_tickets.h"
#include "camera/port_stream.h"
#include "common/log_text.h"
#include "common/relay_counters.h"
#include "hub/camera_link.h"
#include "hub/hub.h"
#include "protocol/hd_records.h"

class ConnectionSet;

// What every HD connection of a server shares.
struct HdServices {
    HdTickets& tickets;
    HubCameraSide& hub;  // the HD hub: frames, HdStart and HdStop
    HdAlarmPairs& alarmPairs;
    ConnectionSet& connections;
    HdConnectionLimits limits;
    RelayCounters& counters;
};

class HdConnection : public CameraLink, public std::enable_shared_from_this<HdConnection> {
  public:
    // hello: the first record; more: what the camera sent after it in the same read.
    HdConnection(PortStream stream, HdServices& services, const HdHello& hello,
                 std::vector<uint8_t> more);
    ~HdConnection() override;

    // Checks the hello and its ticket, then reads on. On the socket's strand.
    void Start();

    void SendStartStream(int32_t socketID, const std::string& from) override;
    void SendStopStream(const std::string& from) override;
    void SendPlayerKeepAlive() override {}
    void SendRemoteShutdown() override {}
    void RequestKeyframe() override;
    void Close(const std::string& why) override;
    std::string Peer() const override { return peer_; }

  private:
    using Clock = std::chrono::steady_clock;

    void Read(const uint8_t* bytes, size_t length);
    void ReadSome();
    void OnRead(const boost::system::error_code& error, size_t length);
    void HandleRecord(HdRecord& record);
    void HandleVideo(HdRecord& record);
    void HandleAlarmPicture(HdRecord& record);
    void CloseNow(LogLevel level, const std::string& why);
    void QueueRecord(const RelayMessage& message);
    void WriteNext();
    void ArmDeadline();
    void OnDeadline();
    void ArmKeepAlive();

    PortStream stream_;
    HdServices& services_;
    const std::string peer_;
    const HdHello hello_;
    std::vector<uint8_t> more_;
    boost::asio::steady_timer deadline_;
    boost::asio::steady_timer writeDeadline_;
    boost::asio::steady_timer keepAlive_;

    bool open_ = false;
    bool closed_ = false;
    int32_t cid_ = 0;
    std::weak_ptr<HdTicketHolder> holder_;
    Clock::time_point openedAt_;
    // The stream the HD hub asked for (its "socketID"); 0 between HdStop and HdStart.
    int32_t streamID_ = 0;
    std::array<uint8_t, size_t{16} * 1024> readBuffer_;
    HdStreamParser parser_;
    bool alarmPictureUnderWay_ = false;
    Clock::time_point lastRead_;
    Clock::time_point recordBegan_;
    uint64_t frames_ = 0;

    std::deque<RecordBytes> writeQueue_;
    bool writing_ = false;
};
