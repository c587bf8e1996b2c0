/*
 * Drives one browser connection as a chain of asynchronous steps on the stream's executor: the TLS
 * handshake where there is one, a read, the answer, the write, then the next read or the end. A
 * request is read only after the previous answer has been written, so parser and buffer serve one
 * request at a time. Each pending step holds a shared pointer that keeps the connection alive.
 * finished_ marks that the connection has left the shared register and its count, either through
 * Finish or by handing its stream to a LiveSocket.
 */
#include "web/http_connection.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>

#include "common/log_text.h"
#include "web/live_socket.h"

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr char kArea[] = "web";
constexpr char kLivePath[] = "/live";

}  // namespace

// The buffer's size is a ceiling, not an allocation: both request limits together, plus 4096 bytes
// of slack.
template <class Stream>
HttpConnection<Stream>::HttpConnection(Stream stream, WebContext& context, ClientInfo client)
    : stream_(std::move(stream)),
      context_(context),
      client_(std::move(client)),
      buffer_(static_cast<size_t>(context_.options.limits.headerLimitBytes +
                                  context_.options.limits.bodyLimitBytes + 4096)) {}

// The connection must already be owned by a shared_ptr, since shared_from_this is used at once. It
// is registered and counted here; Finish or Upgrade undoes both, once.
template <class Stream>
void HttpConnection<Stream>::Start() {
    context_.connections.Add(this->shared_from_this());
    ++context_.counters.webConnections;
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // The handshake has a deadline of its own; ReadRequest sets a new one for the request.
            beast::get_lowest_layer(self->stream_)
                .expires_after(
                    std::chrono::milliseconds(self->context_.options.limits.requestLimitMs));
            self->stream_.async_handshake(
                asio::ssl::stream_base::server, [self](const boost::system::error_code& error) {
                    if (error) {
                        Log(LogLevel::Debug, kArea, "%s: TLS handshake failed: %s",
                            self->client_.address.c_str(), error.message().c_str());
                        self->Finish();
                        return;
                    }
                    self->ReadRequest();
                });
        } else {
            self->ReadRequest();
        }
    });
}

// Only posts, so it can be called from outside the stream's executor. Closing the socket makes a
// pending read or write fail, and the handler of that step calls Finish, which takes the
// connection off the register.
template <class Stream>
void HttpConnection<Stream>::Close() {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(self->stream_)
            .socket()
            .shutdown(asio::socket_base::shutdown_both, ignored);
        beast::get_lowest_layer(self->stream_).close();
    });
}

template <class Stream>
void HttpConnection<Stream>::ReadRequest() {
    const WebLimits& limits = context_.options.limits;
    // A Beast parser reads a single message, so each request gets a new one. buffer_ stays, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits.headerLimitBytes));
    parser_->body_limit(static_cast<uint64_t>(limits.bodyLimitBytes));
    beast::get_lowest_layer(stream_).expires_after(
        std::chrono::milliseconds(limits.requestLimitMs));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](const boost::system::error_code& error, size_t bytes) {
            self->OnRead(error, bytes);
        });
}

template <class Stream>
void HttpConnection<Stream>::OnRead(const boost::system::error_code& error, size_t bytes) {
    context_.counters.webBytesIn += bytes;
    // Both refusals end the connection: the rest of the oversized request is still unread and must
    // not be taken for the next one.
    if (error == http::error::header_limit || error == http::error::body_limit) {
        const bool header = error == http::error::header_limit;
        Log(LogLevel::Info, kArea, "%s: request refused: its %s is too large",
            client_.address.c_str(), header ? "header" : "body");
        Send(MakeResponse(header ? http::status::request_header_fields_too_large
                                 : http::status::payload_too_large,
                          "text/plain; charset=utf-8", "too large\n"),
             false);
        return;
    }
    if (error) {
        // A request the parser cannot read (a bad request line, method, target or header)
        // gets its answer; a connection that ended or timed out is simply closed.
        const bool unreadable =
            error.category() == http::make_error_code(http::error::bad_target).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message;
        if (unreadable) {
            Log(LogLevel::Info, kArea, "%s: bad request: %s", client_.address.c_str(),
                error.message().c_str());
            Send(MakeResponse(http::status::bad_request, "text/plain; charset=utf-8",
                              "bad request\n"),
                 false);
            return;
        }
        Finish();
        return;
    }
    HttpRequest& request = parser_->get();
    host_ = SaneHost(request);
    if (boost::beast::websocket::is_upgrade(request)) {
        Upgrade();
        return;
    }
    // These values are copied into the callback because the answer may come after Handle has
    // returned. The request itself stays in parser_ until the next ReadRequest.
    const bool keepAlive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    const unsigned version = request.version();
    auto self = this->shared_from_this();
    context_.app.Handle(request, client_, [self, keepAlive, head, version](HttpResponse response) {
        // Whatever thread the app answers on, the stream is touched only on its own executor.
        asio::post(self->stream_.get_executor(),
                   [self, keepAlive, head, version, response = std::move(response)]() mutable {
                       response.version(version);
                       if (head) {
                           // HEAD gets the headers of the full answer without the body: for a page
                           // of 1200 bytes Content-Length says 1200 and no body follows. The
                           // length must be read before the body is cleared.
                           const size_t length = response.body().size();
                           response.body().clear();
                           response.content_length(length);
                       }
                       self->Send(std::move(response), keepAlive);
                   });
    });
}

template <class Stream>
void HttpConnection<Stream>::Upgrade() {
    // Moved out of the parser, since the live socket needs the request after this connection is
    // done.
    HttpRequest request = parser_->release();
    const std::string_view target(request.target().data(), request.target().size());
    HttpResponse refusal;
    std::optional<WebAccess> access;
    // The whole target is compared, query included: "/live?x=1" is answered with not found.
    if (target != kLivePath) {
        refusal = MakeResponse(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
    } else {
        access = context_.app.AuthoriseLive(request, client_, refusal);
    }
    if (!access) {
        Send(std::move(refusal), false);
        return;
    }
    // The stream moves to the live socket; this connection is done without closing it.
    finished_ = true;
    // The unregistering of Finish is repeated here because Finish itself would also shut down the
    // socket that the live socket goes on using.
    context_.connections.Remove(this);
    --context_.counters.webConnections;
    // The deadline of the request still stands on the stream and would otherwise carry over to the
    // live socket.
    beast::get_lowest_layer(stream_).expires_never();
    std::make_shared<LiveSocket<Stream>>(std::move(stream_), context_, client_, std::move(*access))
        ->Start(std::move(request));
}

template <class Stream>
void HttpConnection<Stream>::Send(HttpResponse response, bool keepAlive) {
    if (finished_) {
        return;
    }
    response.keep_alive(keepAlive);
    AddSecurityHeaders(response, host_, client_.secure);
    // async_write only refers to the message; the copy of the pointer in the handler keeps it
    // alive until the write is done.
    auto message = std::make_shared<HttpResponse>(std::move(response));
    beast::get_lowest_layer(stream_).expires_after(
        std::chrono::milliseconds(context_.options.limits.writeLimitMs));
    http::async_write(stream_, *message,
                      [self = this->shared_from_this(), message, keepAlive](
                          const boost::system::error_code& error, size_t bytes) {
                          self->context_.counters.webBytesOut += bytes;
                          if (error || !keepAlive) {
                              self->Finish();
                              return;
                          }
                          self->ReadRequest();
                      });
}

// Several paths can end a connection; finished_ lets the first one through, so the count goes down
// once.
template <class Stream>
void HttpConnection<Stream>::Finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    context_.connections.Remove(this);
    --context_.counters.webConnections;
    boost::system::error_code ignored;
    auto& lowest = beast::get_lowest_layer(stream_);
    // A polite end: the answer reaches the browser before the connection closes, even when it
    // still sends (the rest of a refused request): that is read and dropped for a moment.
    lowest.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    // Set once and not renewed by Drain, so two seconds bound the whole drain, however much the
    // browser still sends.
    lowest.expires_after(std::chrono::seconds(2));
    Drain();
}

// Reads and discards until the browser closes or the deadline passes, both of which arrive as an
// error. Closing a socket with unread bytes can make TCP reset the connection and lose the answer.
// It reads below TLS, since the content does not matter.
template <class Stream>
void HttpConnection<Stream>::Drain() {
    auto& lowest = beast::get_lowest_layer(stream_);
    auto scratch = std::make_shared<std::array<char, 4096>>();
    lowest.async_read_some(
        asio::buffer(*scratch),
        [self = this->shared_from_this(), scratch](const boost::system::error_code& error, size_t) {
            if (error) {
                beast::get_lowest_layer(self->stream_).close();
                return;
            }
            self->Drain();
        });
}

// The template's bodies are in this file and the header declares both instantiations extern, so
// another stream type needs a line in each place.
template class HttpConnection<PlainStream>;
template class HttpConnection<TlsStream>;
