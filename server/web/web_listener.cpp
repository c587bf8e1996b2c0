#include "web/web_listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "common/accept_loop.h"
#include "common/log_text.h"
#include "web/http_connection.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr char kArea[] = "web";

}  // namespace

WebListener::WebListener(asio::io_context& givenIo, WebContext& givenContext)
    : io(givenIo), context(givenContext) {}

bool WebListener::Open(std::string& error) {
    const WebOptions& options = context.options;
    if (!options.tlsCertFile.empty()) {
        try {
            tls.emplace(asio::ssl::context::tls_server);
            // TLS 1.2 and newer only.
            tls->set_options(asio::ssl::context::default_workarounds |
                             asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                             asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                             asio::ssl::context::single_dh_use);
            tls->use_certificate_chain_file(options.tlsCertFile);
            tls->use_private_key_file(options.tlsKeyFile, asio::ssl::context::pem);
        } catch (const boost::system::system_error& failure) {
            error = "cannot use the TLS certificate " + options.tlsCertFile + " and key " +
                    options.tlsKeyFile + ": " + failure.code().message();
            return false;
        }
    }
    std::string reason;
    acceptor = Listen(io, options.bindAddress, options.httpPort, reason);
    if (!acceptor) {
        error = "cannot listen for the web viewer on " + options.bindAddress + ":" +
                std::to_string(options.httpPort) + ": " + reason;
        return false;
    }
    boost::system::error_code ignored;
    port = acceptor->local_endpoint(ignored).port();
    acceptPause = std::make_unique<asio::steady_timer>(io);
    Log(LogLevel::Info, kArea, "web viewer on %s://%s:%u/%s", tls ? "https" : "http",
        options.bindAddress.c_str(), port,
        tls ? "" : " (plain HTTP: set --tls-cert and --tls-key for the internet)");
    Accept();
    return true;
}

void WebListener::Accept() {
    AcceptConnections(io, *acceptor, *acceptPause, kArea, "a browser", [this](tcp::socket socket) {
        boost::system::error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        if (context.connections.Count() >=
            static_cast<size_t>(context.options.limits.maxConnections)) {
            Log(LogLevel::Warning, kArea, "%s: closed: %d browser connections are open already",
                peer.address().to_string().c_str(), context.options.limits.maxConnections);
            socket.close(ignored);
        } else {
            socket.set_option(tcp::no_delay(true), ignored);
            socket.set_option(
                asio::socket_base::send_buffer_size(context.options.limits.sendBufferBytes),
                ignored);
            ClientInfo client{peer.address().to_string(), tls.has_value()};
            if (tls) {
                std::make_shared<HttpConnection<TlsStream>>(
                    TlsStream(boost::beast::tcp_stream(std::move(socket)), *tls), context,
                    std::move(client))
                    ->Start();
            } else {
                std::make_shared<HttpConnection<PlainStream>>(PlainStream(std::move(socket)),
                                                              context, std::move(client))
                    ->Start();
            }
        }
    });
}

void WebListener::Close() {
    if (!acceptor) {
        return;
    }
    asio::post(io, [this] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        acceptPause->cancel();
    });
}
