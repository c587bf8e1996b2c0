/*
 * Talks to the relay's web port on loopback as a browser would, over plain HTTP and over a
 * WebSocket. WebClient opens a new connection for each request and carries the session cookie from
 * one reply to the next request; LogIn also keeps the CSRF value. RawExchange sends bytes exactly
 * as given, for requests that a proper HTTP library would not write. LiveClient keeps one
 * WebSocket open, and its Next methods all read through Next(), which ends the client on a
 * time-out or error.
 */
#include "web_client.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

void SetTimeouts(tcp::socket& socket, int timeoutMs) {
    // The kernel takes seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. A limit of 0
    // would mean no limit.
    timeval limit{timeoutMs / 1000, suseconds_t{timeoutMs % 1000} * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::string Lower(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values, which a plain char above 127 can have, hence
        // the cast to unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

WebReply ReplyOf(const http::response<http::string_body>& response) {
    WebReply reply;
    reply.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        const std::string name = Lower(std::string(field.name_string()));
        const std::string value(field.value());
        // A repeated header keeps only its last value here, which is why cookies are also
        // collected in setCookies. Names are stored in lower case, as Header() expects.
        reply.headers[name] = value;
        if (name == "set-cookie") {
            reply.setCookies.push_back(value);
        }
    }
    reply.body = response.body();
    return reply;
}

WebReply ReadReply(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises Beast's default body limit to 16 MiB; a larger body is a read error and gives an
    // empty reply.
    parser.body_limit(1 << 24);
    beast::error_code error;
    http::read(socket, buffer, parser, error);
    if (error) {
        return {};
    }
    return ReplyOf(parser.get());
}

bool Connect(asio::io_context& io, tcp::socket& socket, int port, const std::string& from) {
    beast::error_code error;
    socket.open(tcp::v4(), error);
    if (!error && !from.empty()) {
        socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), error);
    }
    if (!error) {
        socket.connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), error);
    }
    (void)io;
    return !error;
}

}  // namespace

// Finds the name in any case. A missing header and an empty one both give an empty string.
std::string WebReply::Header(const std::string& name) const {
    const auto found = headers.find(Lower(name));
    return found == headers.end() ? std::string() : found->second;
}

WebClient::WebClient(int port, std::string from) : port_(port), fromAddress_(std::move(from)) {}

std::string WebClient::Origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

WebReply WebClient::Exchange(const std::string& method, const std::string& target,
                             const std::string& body, std::map<std::string, std::string> headers) {
    asio::io_context io;
    tcp::socket socket(io);
    if (!Connect(io, socket, port_, fromAddress_)) {
        return {};
    }
    SetTimeouts(socket, 10000);
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    // A Cookie header from the caller wins over the stored session. The map lookup is
    // case-sensitive, but "cookie" wins as well, because request.set below ignores case and
    // replaces the field.
    if (!sessionCookie.empty() && headers.find("Cookie") == headers.end()) {
        request.set(http::field::cookie, sessionCookie);
    }
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    request.body() = body;
    // prepare_payload sets Content-Length. A POST without a body needs it too, to say that its
    // length is 0.
    if (!body.empty() || method == "POST") {
        request.prepare_payload();
    }
    beast::error_code error;
    http::write(socket, request, error);
    if (error) {
        return {};
    }
    WebReply reply = ReadReply(socket);
    for (const std::string& cookie : reply.setCookies) {
        // Only the part before the first semicolon goes back to the server: "ostavel_session=abc;
        // Path=/" is kept as "ostavel_session=abc". An empty value forgets the session, so later
        // requests go out without a cookie. Without a semicolon the whole text is taken.
        const size_t end = cookie.find(';');
        const std::string pair = cookie.substr(0, end);
        if (pair.rfind("ostavel_session=", 0) == 0) {
            sessionCookie = pair == "ostavel_session=" ? std::string() : pair;
        }
    }
    return reply;
}

WebReply WebClient::Get(const std::string& target,
                        const std::map<std::string, std::string>& headers) {
    return Exchange("GET", target, "", headers);
}

WebReply WebClient::Post(const std::string& target, const std::string& body,
                         const std::map<std::string, std::string>& headers) {
    return Exchange("POST", target, body, headers);
}

WebReply WebClient::LogIn(const std::string& cid, const std::string& password) {
    std::string encoded;
    // Encodes every byte, so no character of the password can break the form: "a&" becomes
    // "%61%26". The cid is inserted as it is and must not need encoding. The buffer holds the
    // percent sign, two digits and the terminating zero.
    for (unsigned char c : password) {
        char hex[4];
        (void)std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
    }
    WebReply reply =
        Post("/api/login", "cid=" + cid + "&password=" + encoded,
             {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", Origin()}});
    if (reply.status == 200) {
        // Exchange has already stored the session cookie by now. The CSRF value is only kept here;
        // Post does not add it, so callers pass it themselves.
        csrf = JsonField(reply.body, "csrf").value_or("");
    }
    return reply;
}

WebReply RawExchange(int port, const std::string& bytes, int timeoutMs) {
    asio::io_context io;
    tcp::socket socket(io);
    if (!Connect(io, socket, port, "")) {
        return {};
    }
    SetTimeouts(socket, timeoutMs);
    beast::error_code error;
    // The write error is deliberately not checked, and the reply is read in either case.
    asio::write(socket, asio::buffer(bytes), error);
    // A refused request may be answered before all of it was sent.
    return ReadReply(socket);
}

// A text search, not a parser: it takes the first "name": in the JSON, at any depth, with no space
// around the colon. In {"a":"x","n":12}, "n" gives 12 and "a" gives x without its quotes. Escapes
// in strings are not decoded, and null comes back as the text "null".
std::optional<std::string> JsonField(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    size_t start = at + key.size();
    if (start < json.size() && json[start] == '"') {
        const size_t end = json.find('"', start + 1);
        return json.substr(start + 1, end - start - 1);
    }
    size_t end = start;
    while (end < json.size() && json[end] != ',' && json[end] != '}' && json[end] != ']') {
        ++end;
    }
    return json.substr(start, end - start);
}

struct LiveClient::Impl {
    // Must be declared before the socket, which uses it and has to be destroyed first.
    asio::io_context io;
    websocket::stream<tcp::socket> socket{io};
};

LiveClient::LiveClient(int port, const std::string& cookie, const std::string& origin,
                       int receiveBufferBytes)
    : impl_(new Impl) {
    auto& lowest = impl_->socket.next_layer();
    if (!Connect(impl_->io, lowest, port, "")) {
        return;
    }
    if (receiveBufferBytes > 0) {
        ::setsockopt(lowest.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes,
                     sizeof receiveBufferBytes);
    }
    SetTimeouts(lowest, 10000);
    // The decorator runs inside the handshake below, while cookie and origin are still alive to be
    // referenced. An empty origin sends no Origin header at all.
    impl_->socket.set_option(
        websocket::stream_base::decorator([&](websocket::request_type& request) {
            if (!cookie.empty()) {
                request.set(http::field::cookie, cookie);
            }
            if (!origin.empty()) {
                request.set(http::field::origin, origin);
            }
        }));
    websocket::response_type response;
    beast::error_code error;
    impl_->socket.handshake(response, "127.0.0.1:" + std::to_string(port), "/live", error);
    if (error) {
        failure_ = error.message();
        return;
    }
    connected_ = true;
}

LiveClient::~LiveClient() {
    if (impl_ != nullptr) {
        beast::error_code ignored;
        // Drops the TCP connection without a WebSocket close frame, so the server sees a client
        // that simply vanished.
        impl_->socket.next_layer().close(ignored);
        delete impl_;
    }
}

std::optional<LiveClient::Message> LiveClient::Next(int timeoutMs) {
    if (!connected_) {
        return std::nullopt;
    }
    // Asio's blocking reads ignore socket time-outs: the read runs on the client's own
    // io_context for at most timeoutMs, and a read that did not finish ends the client.
    beast::flat_buffer buffer;
    beast::error_code error = asio::error::timed_out;
    bool done = false;
    impl_->socket.async_read(buffer, [&](const beast::error_code& result, size_t) {
        error = result;
        done = true;
    });
    // An io_context that ran out of work stays stopped, and without the restart a second Next()
    // would return without reading.
    impl_->io.restart();
    impl_->io.run_for(std::chrono::milliseconds(timeoutMs));
    if (!done) {
        beast::error_code ignored;
        // Closing the socket cancels the read, but its handler still has to run. It refers to
        // buffer, error and done on this stack frame, so run() must finish it before the return.
        // Waiting in vain therefore costs the connection: each later call returns nothing.
        impl_->socket.next_layer().close(ignored);
        impl_->io.restart();
        impl_->io.run();
        connected_ = false;
        return std::nullopt;
    }
    if (error) {
        if (error == websocket::error::closed) {
            // The close code exists only when the server ended the session with a close frame, not
            // when the connection broke.
            closeCode_ = impl_->socket.reason().code;
        }
        connected_ = false;
        return std::nullopt;
    }
    Message message;
    message.binary = impl_->socket.got_binary();
    const std::string bytes = beast::buffers_to_string(buffer.data());
    if (!message.binary) {
        message.text = bytes;
        return message;
    }
    // Binary layout: one byte of kind, eight bytes of time with the highest first, then the
    // payload. A shorter message is still returned as binary, without these fields filled in.
    if (bytes.size() >= 9) {
        message.kind = static_cast<uint8_t>(bytes[0]);
        uint64_t at = 0;
        for (int i = 1; i <= 8; ++i) {
            // The cast to uint8_t prevents sign extension, which would set all the higher bits for
            // bytes above 127. Final bytes 1 and 2 after zeros give 1 * 256 + 2 = 258.
            at = (at << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
        }
        message.atMs = static_cast<int64_t>(at);
        size_t payloadAt = 9;
        // HD frames: the capture time in microseconds comes next.
        if (message.kind >= 4 && bytes.size() >= 17) {
            uint64_t captured = 0;
            for (size_t i = 9; i < 17; ++i) {
                captured = (captured << 8) | static_cast<uint8_t>(bytes[i]);
            }
            message.captureUs = static_cast<int64_t>(captured);
            // A 20-byte message of kind 4 thus has 3 payload bytes, while one of kind 1 has 11.
            payloadAt = 17;
        }
        message.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(payloadAt), bytes.end());
    }
    return message;
}

std::optional<LiveClient::Message> LiveClient::NextWhere(
    const std::function<bool(const Message&)>& wanted, int timeoutMs) {
    // One deadline covers all the messages read, so a stream of unwanted ones cannot extend the
    // wait. Messages that don't match are dropped and cannot be fetched later.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              end - std::chrono::steady_clock::now())
                                              .count());
        // Less than a millisecond left rounds down to 0, so at least 1 ms is passed on.
        std::optional<Message> message = Next(std::max(left, 1));
        if (!message) {
            return std::nullopt;
        }
        if (wanted(*message)) {
            return message;
        }
    }
    return std::nullopt;
}

std::optional<LiveClient::Message> LiveClient::NextPicture(int timeoutMs) {
    // Text messages that arrive before the picture are lost to later calls.
    return NextWhere([](const Message& message) { return message.binary; }, timeoutMs);
}

std::optional<LiveClient::Message> LiveClient::NextTextWith(const std::string& part,
                                                            int timeoutMs) {
    return NextWhere(
        [&](const Message& message) {
            return !message.binary && message.text.find(part) != std::string::npos;
        },
        timeoutMs);
}

// Does nothing once the client has ended. A failed write is not reported and leaves connected_ as
// it was.
void LiveClient::Send(const std::string& text) {
    if (connected_) {
        beast::error_code ignored;
        impl_->socket.text(true);
        impl_->socket.write(asio::buffer(text), ignored);
    }
}
