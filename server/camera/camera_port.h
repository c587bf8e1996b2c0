// The camera port: listens for cameras on plain TCP and, when asked, on a second port inside
// TLS; takes each connection on a strand of its own as long as fewer than the cap are open in
// all and fewer than the cap per address come from its address; and closes them all when the
// relay stops. Every connection to the port is counted, whatever it turns out to be (a camera's
// login link or its HD connection, which keeps its place when it is handed on).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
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
#include "common/address_limit.h"
#include "common/refusal_log.h"

class CameraPort {
  public:
    CameraPort(boost::asio::io_context& io, const CameraPortOptions& options,
               CameraRegistry& registry, PasswordKeeper& passwords, HubCameraSide& hub,
               AlarmUploadHandler onAlarmUpload, RelayCounters& counters, HubCameraSide& hdHub);
    CameraPort(const CameraPort&) = delete;
    CameraPort& operator=(const CameraPort&) = delete;

    // Loads the TLS certificate (for a TLS port) and starts listening; false with a message
    // naming the address or the file when it cannot.
    bool Open(std::string& error);
    // Takes connections from now on (the pool runs them).
    void Start();
    // Stops taking connections and closes the open ones, each on its own strand.
    void Close();

    uint16_t Port() const { return plain_.port; }
    // 0 without a TLS port.
    uint16_t TlsPort() const { return secure_.port; }
    // The cap of all connections (the app shares the descriptors out before).
    size_t MaxConnections() const { return static_cast<size_t>(options_.maxConnections); }
    size_t ConnectionCount() const { return connections_.Count(); }
    HdAlarmPairs& AlarmPairs() { return hdAlarmPairs_; }

  private:
    struct Listener {
        std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
        std::unique_ptr<boost::asio::steady_timer> pause;
        boost::asio::ssl::context* tls = nullptr;
        uint16_t port = 0;
    };
    bool OpenListener(Listener& listener, int port, std::string& error);
    void Accept(Listener& listener);
    void Admit(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);

    boost::asio::io_context& io_;
    const CameraPortOptions options_;
    ConnectionSet connections_;
    HdTickets hdTickets_;
    HdAlarmPairs hdAlarmPairs_;
    HdServices hdServices_;
    CameraServices services_;
    AddressLimit perAddress_;
    RefusalLog refusals_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    Listener plain_;
    Listener secure_;
};
