/*
 * Opens the web viewer's port and turns each accepted socket into an HttpConnection, over TLS or
 * plain. Open has to succeed first: it builds the TLS context when a certificate is named, then
 * the acceptor and its pause timer, and starts the accept loop. From then on a null tls_ means
 * plain HTTP for the log line, the stream type and ClientInfo alike.
 */
#include "web/web_listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "common/accept_loop.h"
#include "common/log_text.h"
#include "common/tls_context.h"
#include "web/http_connection.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr char kArea[] = "web";

}  // namespace

WebListener::WebListener(asio::io_context& io, WebContext& context) : io_(io), context_(context) {}

bool WebListener::Open(std::string& error) {
    const WebOptions& options = context_.options;
    // The certificate is loaded before the port is bound, so a bad one fails without ever
    // listening. A key without a certificate is ignored.
    if (!options.tlsCertFile.empty()) {
        tls_ = MakeTlsServerContext(options.tlsCertFile, options.tlsKeyFile, error);
        if (!tls_) {
            return false;
        }
    }
    std::string reason;
    acceptor_ = Listen(io_, options.bindAddress, options.httpPort, reason);
    if (!acceptor_) {
        error = "cannot listen for the web viewer on " + options.bindAddress + ":" +
                std::to_string(options.httpPort) + ": " + reason;
        return false;
    }
    boost::system::error_code ignored;
    // Asked of the socket, because with httpPort 0 the system picks the number.
    port_ = acceptor_->local_endpoint(ignored).port();
    acceptPause_ = std::make_unique<asio::steady_timer>(io_);
    Log(LogLevel::Info, kArea, "web viewer on %s://%s:%u/%s", tls_ ? "https" : "http",
        options.bindAddress.c_str(), port_,
        tls_ ? "" : " (plain HTTP: set --tls-cert and --tls-key for the internet)");
    Accept();
    return true;
}

void WebListener::Accept() {
    AcceptConnections(
        io_, *acceptor_, *acceptPause_, kArea, "a browser", [this](tcp::socket socket) {
            boost::system::error_code ignored;
            const auto peer = socket.remote_endpoint(ignored);
            // The new socket is not counted yet: with a cap of 1024, a count of 1023 lets it in
            // and 1024 closes it.
            if (context_.connections.Count() >=
                static_cast<size_t>(context_.options.limits.maxConnections)) {
                Log(LogLevel::Warning, kArea, "%s: closed: %d browser connections are open already",
                    peer.address().to_string().c_str(), context_.options.limits.maxConnections);
                socket.close(ignored);
            } else {
                socket.set_option(tcp::no_delay(true), ignored);
                socket.set_option(
                    asio::socket_base::send_buffer_size(context_.options.limits.sendBufferBytes),
                    ignored);
                ClientInfo client{peer.address().to_string(), tls_ != nullptr};
                if (tls_) {
                    std::make_shared<HttpConnection<TlsStream>>(
                        TlsStream(boost::beast::tcp_stream(std::move(socket)), *tls_), context_,
                        std::move(client))
                        ->Start();
                } else {
                    std::make_shared<HttpConnection<PlainStream>>(PlainStream(std::move(socket)),
                                                                  context_, std::move(client))
                        ->Start();
                }
            }
        });
}

void WebListener::Close() {
    if (!acceptor_) {
        return;
    }
    // The acceptor closes only when io_ runs this, so the WebListener must live until then.
    // Cancelling the timer ends a pause the accept loop may be waiting in.
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        acceptPause_->cancel();
    });
}
