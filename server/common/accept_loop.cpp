/*
 * Opens a listening socket and keeps one accept pending on it. The completion handler starts the
 * next accept itself, either directly or after a pause on the timer, so the loop lives only in its
 * pending handlers. These hold io, acceptor and pause by reference, and all three must outlive
 * them.
 */
#include "common/accept_loop.h"

#include <boost/asio/strand.hpp>
#include <chrono>

#include "common/log_text.h"

namespace asio = boost::asio;
using asio::ip::tcp;

std::unique_ptr<tcp::acceptor> Listen(asio::io_context& io, const std::string& address, int port,
                                      std::string& reason) {
    try {
        const tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<uint16_t>(port));
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        acceptor->open(endpoint.protocol());
        // Must come before bind: it lets a restarted server take the port while old connections
        // linger in TIME_WAIT.
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen(asio::socket_base::max_listen_connections);
        return acceptor;
    } catch (const boost::system::system_error& failure) {
        reason = failure.code().message();
        return nullptr;
    }
}

void AcceptConnections(asio::io_context& io, tcp::acceptor& acceptor, asio::steady_timer& pause,
                       const char* area, const char* what,
                       std::function<void(tcp::socket)> accepted) {
    acceptor.async_accept(
        asio::make_strand(io), [&io, &acceptor, &pause, area, what, accepted = std::move(accepted)](
                                   const boost::system::error_code& error, tcp::socket socket) {
            // is_open is checked too, since a completion may already be queued when the acceptor
            // is closed.
            if (error == asio::error::operation_aborted || !acceptor.is_open()) {
                return;
            }
            if (error) {
                Log(LogLevel::Warning, area, "cannot accept %s: %s", what, error.message().c_str());
                pause.expires_after(std::chrono::milliseconds(100));
                pause.async_wait([&io, &acceptor, &pause, area, what,
                                  accepted](const boost::system::error_code& waitError) {
                    // Cancelling the timer ends the loop here. If the acceptor was closed during
                    // the pause, the new accept fails and its handler returns.
                    if (!waitError) {
                        AcceptConnections(io, acceptor, pause, area, what, accepted);
                    }
                });
                return;
            }
            accepted(std::move(socket));
            // This doesn't nest: async_accept returns at once and its handler runs later from io.
            AcceptConnections(io, acceptor, pause, area, what, accepted);
        });
}
