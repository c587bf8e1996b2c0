// Taking the connections of a listening socket one after the other.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>

// Hands each accepted connection, on a strand of its own, to `accepted` and waits for the next.
// An error (out of descriptors or memory) is logged (area, "cannot accept <what>") and the next
// try waits 100 ms instead of spinning. Closing the acceptor ends the loop.
void AcceptConnections(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                       boost::asio::steady_timer& pause, const char* area, const char* what,
                       std::function<void(boost::asio::ip::tcp::socket)> accepted);
