#include "camera/camera_port.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "common/accept_loop.h"
#include "common/log_text.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr char kArea[] = "relay";
// Descriptors kept free for the database, the mail connection and the log.
constexpr size_t kReservedDescriptors = 64;

// The most descriptors this process may have open, after raising the soft limit as far as the
// hard one allows: every camera is one.
size_t DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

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
                options.hd.enabled ? &hdServices_ : nullptr} {}

bool CameraPort::Open(std::string& error) {
    const size_t descriptors = DescriptorLimit();
    maxConnections_ =
        std::min<size_t>(static_cast<size_t>(options_.maxConnections),
                         descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                                : kReservedDescriptors);
    std::string reason;
    acceptor_ = Listen(io_, options_.bindAddress, options_.port, reason);
    if (!acceptor_) {
        error = "cannot listen on " + options_.bindAddress + ":" + std::to_string(options_.port) +
                ": " + reason;
        return false;
    }
    boost::system::error_code ignored;
    port_ = acceptor_->local_endpoint(ignored).port();
    acceptPause_ = std::make_unique<asio::steady_timer>(io_);
    return true;
}

void CameraPort::Start() {
    Accept();
}

void CameraPort::Accept() {
    AcceptConnections(
        io_, *acceptor_, *acceptPause_, kArea, "a camera", [this](tcp::socket socket) {
            if (connections_.Count() >= maxConnections_) {
                boost::system::error_code ignored;
                const auto peer = socket.remote_endpoint(ignored);
                Log(LogLevel::Warning, kArea, "%s:%u: closed: %zu connections are open already",
                    peer.address().to_string().c_str(), peer.port(), maxConnections_);
                socket.close(ignored);
            } else {
                std::make_shared<CameraConnection>(std::move(socket), services_)->Start();
            }
        });
}

void CameraPort::Close() {
    if (acceptor_) {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_->close(ignored);
            acceptPause_->cancel();
        });
    }
    connections_.CloseAll("the relay stops");
    // Uploads that wait for their full-size pictures go on without them.
    hdAlarmPairs_.CloseAll();
}
