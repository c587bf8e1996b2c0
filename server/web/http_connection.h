// One browser's HTTP connection, plain or TLS: reads one bounded request at a time, within a
// time limit, has the web app answer it, and writes the answer with the security headers.
// A WebSocket upgrade to /live becomes a LiveSocket on the same stream.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>
#include <string>

#include "web/web_context.h"

template <class Stream>
class HttpConnection : public WebConnection,
                       public std::enable_shared_from_this<HttpConnection<Stream>> {
  public:
    HttpConnection(Stream stream, WebContext& context, ClientInfo client);
    // The TLS handshake first, where there is TLS.
    void Start();
    void Close() override;

  private:
    void ReadRequest();
    void OnRead(const boost::system::error_code& error, size_t bytes);
    void Upgrade();
    void Send(HttpResponse response, bool keepAlive);
    void Finish();
    void Drain();

    Stream stream_;
    WebContext& context_;
    const ClientInfo client_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string host_;
    bool finished_ = false;
};

extern template class HttpConnection<PlainStream>;
extern template class HttpConnection<TlsStream>;
