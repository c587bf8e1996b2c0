/*
 * Opens one or two listening sockets, admits or refuses each accepted socket, and hands an
 * admitted one to a CameraConnection. Open has to succeed before Start, which dereferences the
 * acceptor that Open made. Both listeners feed the same Admit, so the total cap and the
 * per-address cap count plain and TLS connections together. Each connection refers to the port's
 * shared services, so the port must outlive its connections.
 */
#include "camera/camera_port.h"

#include <boost/asio/post.hpp>

#include "common/accept_loop.h"
#include "common/log_text.h"
#include "common/tls_context.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr char kArea[] = "relay";

}  // namespace

// The header's declaration order matters here: hdServices_ is given hdTickets_, hdAlarmPairs_ and
// connections_, and services_ points to hdServices_. With HD disabled that pointer is null.
CameraPort::CameraPort(asio::io_context& io, const CameraPortOptions& options,
                       CameraRegistry& registry, PasswordKeeper& passwords, HubCameraSide& hub,
                       AlarmUploadHandler onAlarmUpload, RelayCounters& counters,
                       HubCameraSide& hdHub)
    : io_(io),
      options_(options),
      hdAlarmPairs_(io, HdAlarmPairLimits{options.hd.pairKeepMs, options.hd.pairWaitMs}),
      hdServices_{hdTickets_, hdHub, hdAlarmPairs_, connections_, options.hd, counters},
      services_{registry,
                passwords,
                hub,
                std::move(onAlarmUpload),
                connections_,
                options.protocolVersion,
                options.limits,
                counters,
                options.hd.enabled ? &hdServices_ : nullptr},
      perAddress_(static_cast<size_t>(options.maxConnectionsPerAddress)),
      refusals_(io, kArea, "camera connections") {}

bool CameraPort::OpenListener(Listener& listener, int port, std::string& error) {
    std::string reason;
    listener.acceptor = Listen(io_, options_.bindAddress, port, reason);
    if (!listener.acceptor) {
        error =
            "cannot listen on " + options_.bindAddress + ":" + std::to_string(port) + ": " + reason;
        return false;
    }
    boost::system::error_code ignored;
    // Read back from the socket, because a requested port of 0 lets the system choose one.
    listener.port = listener.acceptor->local_endpoint(ignored).port();
    listener.pause = std::make_unique<asio::steady_timer>(io_);
    return true;
}

bool CameraPort::Open(std::string& error) {
    if (!OpenListener(plain_, options_.port, error)) {
        return false;
    }
    // Without a TLS port secure_.acceptor stays null, which Start and Close check.
    if (options_.tlsPort < 0) {
        return true;
    }
    tls_ = MakeTlsServerContext(options_.tlsCertFile, options_.tlsKeyFile, error);
    if (!tls_ || !OpenListener(secure_, options_.tlsPort, error)) {
        return false;
    }
    // Must be set before Start, since Accept copies this pointer; plain_.tls stays null, and that
    // tells the two kinds apart.
    secure_.tls = tls_.get();
    Log(LogLevel::Info, kArea, "listening for cameras over TLS on %s:%u",
        options_.bindAddress.c_str(), secure_.port);
    return true;
}

void CameraPort::Start() {
    Accept(plain_);
    if (secure_.acceptor) {
        Accept(secure_);
    }
}

void CameraPort::Accept(Listener& listener) {
    asio::ssl::context* tls = listener.tls;
    AcceptConnections(io_, *listener.acceptor, *listener.pause, kArea, "a camera",
                      [this, tls](tcp::socket socket) { Admit(std::move(socket), tls); });
}

void CameraPort::Admit(tcp::socket socket, asio::ssl::context* tls) {
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) {
        return;  // gone before it was taken
    }
    const std::string who = peer.address().to_string() + ":" + std::to_string(peer.port());
    if (connections_.Count() >= MaxConnections()) {
        refusals_.Refused(who + ": closed: " + std::to_string(MaxConnections()) +
                          " connections are open already");
        socket.close(error);
        return;
    }
    // The slot moves into the PortStream below, so the place stays taken for as long as the stream
    // is in use, also after a hand-over to HD.
    AddressLimit::Slot place = perAddress_.Take(peer.address());
    if (!place) {
        refusals_.Refused(who + ": closed: " + AddressKey(peer.address()) + " holds " +
                          std::to_string(perAddress_.PerAddress()) + " connections already");
        socket.close(error);
        return;
    }
    // The port keeps no pointer of its own to the connection: this shared_ptr is a temporary that
    // ends with the statement.
    std::make_shared<CameraConnection>(PortStream(std::move(socket), tls, std::move(place)),
                                       services_)
        ->Start();
}

void CameraPort::Close() {
    // The acceptors are closed from the io_context because Close may be called on another thread.
    // The task uses this, so the port must still exist when it runs.
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        for (Listener* listener : {&plain_, &secure_}) {
            if (listener->acceptor) {
                listener->acceptor->close(ignored);
                listener->pause->cancel();
            }
        }
    });
    refusals_.Close();
    connections_.CloseAll("the relay stops");
    // Uploads that wait for their full-size pictures go on without them.
    hdAlarmPairs_.CloseAll();
}
