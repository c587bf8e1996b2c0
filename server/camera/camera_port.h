// The camera port: listens for cameras, takes each connection on a strand of its own as long as
// fewer than the cap (the option, bounded by the descriptor limit) are open, and closes them all
// when the relay stops.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "camera/camera_connection.h"
#include "camera/camera_options.h"
#include "camera/connection_set.h"
#include "camera/hd_alarm_pairs.h"
#include "camera/hd_connection.h"
#include "camera/hd_tickets.h"

class CameraPort {
  public:
    CameraPort(boost::asio::io_context& io, const CameraPortOptions& options,
               CameraRegistry& registry, PasswordKeeper& passwords, HubCameraSide& hub,
               AlarmUploadHandler onAlarmUpload, RelayCounters& counters, HubCameraSide& hdHub);
    CameraPort(const CameraPort&) = delete;
    CameraPort& operator=(const CameraPort&) = delete;

    // Starts listening; false with a message naming the address when it cannot.
    bool Open(std::string& error);
    // Takes connections from now on (the pool runs them).
    void Start();
    // Stops taking connections and closes the open ones, each on its own strand.
    void Close();

    uint16_t Port() const { return port_; }
    size_t MaxConnections() const { return maxConnections_; }
    size_t ConnectionCount() const { return connections_.Count(); }
    HdAlarmPairs& AlarmPairs() { return hdAlarmPairs_; }

  private:
    void Accept();

    boost::asio::io_context& io_;
    const CameraPortOptions options_;
    ConnectionSet connections_;
    HdTickets hdTickets_;
    HdAlarmPairs hdAlarmPairs_;
    HdServices hdServices_;
    CameraServices services_;
    size_t maxConnections_ = 0;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<boost::asio::steady_timer> acceptPause_;
    uint16_t port_ = 0;
};
