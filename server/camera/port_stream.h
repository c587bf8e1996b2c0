// The bytes of one connection to the camera port, plain TCP or TLS over it, with the place its
// address holds (AddressLimit). Movable, so that a connection whose first record says it is a
// camera's HD connection hands it on as it is, TLS state, place and all. Reads and writes go
// through TLS where there is TLS; the ends (shutdown, close) act on the socket alike for both,
// so a camera sees the same ends on either port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/address_limit.h"

class PortStream {
  public:
    using Socket = boost::asio::ip::tcp::socket;

    // tls: the TLS port's context (the handshake is to come), or none for plain TCP.
    PortStream(Socket socket, boost::asio::ssl::context* tls, AddressLimit::Slot place)
        : place_(std::move(place)) {
        if (tls != nullptr) {
            tls_ = std::make_unique<boost::asio::ssl::stream<Socket>>(std::move(socket), *tls);
        } else {
            plain_.emplace(std::move(socket));
        }
    }

    bool Secure() const { return tls_ != nullptr; }
    Socket& Lowest() { return tls_ ? tls_->next_layer() : *plain_; }
    const Socket& Lowest() const { return tls_ ? tls_->next_layer() : *plain_; }
    Socket::executor_type get_executor() { return Lowest().get_executor(); }

    // The server's side of the TLS handshake; only on a TLS stream.
    template <typename Handler>
    void Handshake(Handler&& handler) {
        tls_->async_handshake(boost::asio::ssl::stream_base::server,
                              std::forward<Handler>(handler));
    }
    template <typename Buffers, typename Handler>
    void ReadSome(const Buffers& buffers, Handler&& handler) {
        if (tls_) {
            tls_->async_read_some(buffers, std::forward<Handler>(handler));
        } else {
            plain_->async_read_some(buffers, std::forward<Handler>(handler));
        }
    }
    // The whole buffer, as boost::asio::async_write.
    template <typename Buffers, typename Handler>
    void Write(const Buffers& buffers, Handler&& handler) {
        if (tls_) {
            boost::asio::async_write(*tls_, buffers, std::forward<Handler>(handler));
        } else {
            boost::asio::async_write(*plain_, buffers, std::forward<Handler>(handler));
        }
    }
    // Ends the connection and gives the address's place back; may run twice.
    void Close() {
        boost::system::error_code ignored;
        Lowest().shutdown(boost::asio::socket_base::shutdown_both, ignored);
        Lowest().close(ignored);
        place_.Release();
    }

  private:
    std::optional<Socket> plain_;
    std::unique_ptr<boost::asio::ssl::stream<Socket>> tls_;
    AddressLimit::Slot place_;
};
