// A listening socket, and taking its connections one after the other.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>

// Listens on address:port (port 0: any free one); nothing, and in reason why, when it cannot.
std::unique_ptr<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& io,
                                                       const std::string& address, int port,
                                                       std::string& reason);

// Hands each accepted connection, on a strand of its own, to `accepted` and waits for the next.
// An error (out of descriptors or memory) is logged (area, "cannot accept <what>") and the next
// try waits 100 ms instead of spinning. Closing the acceptor ends the loop.
void AcceptConnections(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                       boost::asio::steady_timer& pause, const char* area, const char* what,
                       std::function<void(boost::asio::ip::tcp::socket)> accepted);
