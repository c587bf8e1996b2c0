// The web viewer's port: HTTP, or HTTPS when a certificate and key are set, on the server's
// io_context. Connections beyond the cap are closed at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "web/web_context.h"

class WebListener {
  public:
    WebListener(boost::asio::io_context& io, WebContext& context);
    // Loads the certificate and key (when set) and starts listening; false with a message
    // naming what failed.
    bool Open(std::string& error);
    uint16_t Port() const { return port_; }
    bool Secure() const { return tls_ != nullptr; }
    // Stops accepting; connections are closed through the connection set.
    void Close();

  private:
    void Accept();

    boost::asio::io_context& io_;
    WebContext& context_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<boost::asio::steady_timer> acceptPause_;
    uint16_t port_ = 0;
};
