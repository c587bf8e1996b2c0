// A browser as the relay's web side sees it, for the tests: HTTP requests on a loopback
// socket (from any 127.x address, so that lock-outs per address can be seen), raw bytes for
// what no browser would send, and the live WebSocket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct WebReply {
    int status = 0;  // 0: no answer (the connection closed or timed out)
    std::map<std::string, std::string> headers;  // names in lower case, the last value
    std::vector<std::string> setCookies;
    std::string body;
    std::string Header(const std::string& name) const;
};

class WebClient {
  public:
    explicit WebClient(int port, std::string fromAddress = "127.0.0.1");
    // One request on a new connection; the session cookie (from an earlier Set-Cookie) goes
    // along unless `cookie` is given in headers.
    WebReply Get(const std::string& target, const std::map<std::string, std::string>& headers = {});
    WebReply Post(const std::string& target, const std::string& body,
                  const std::map<std::string, std::string>& headers = {});
    // POST /api/login as the page does; keeps the session cookie and the CSRF token.
    WebReply LogIn(const std::string& cid, const std::string& password);
    std::string Origin() const;

    std::string sessionCookie;  // "ostavel_session=<token>", or empty
    std::string csrf;

  private:
    WebReply Exchange(const std::string& method, const std::string& target, const std::string& body,
                      std::map<std::string, std::string> headers);
    int port_;
    std::string fromAddress_;
};

// Sends bytes as they are and reads one answer (status 0 when none came in timeoutMs).
WebReply RawExchange(int port, const std::string& bytes, int timeoutMs = 5000);

// The value of a JSON field in a flat object ("cid":1000 or "csrf":"ab"), as text.
std::optional<std::string> JsonField(const std::string& json, const std::string& name);

// The live page's WebSocket.
class LiveClient {
  public:
    struct Message {
        bool binary = false;
        std::string text;  // text messages
        // binary: 1 JPEG, 2 H.264 keyframe, 3 H.264; HD: 4 keyframe, 5 frame, 6 JPEG
        uint8_t kind = 0;
        int64_t atMs = 0;
        int64_t captureUs = 0;  // HD only
        std::vector<uint8_t> payload;
    };
    // Opens /live with the cookie and Origin given; Connected() tells whether it was accepted.
    LiveClient(int port, const std::string& cookie, const std::string& origin,
               int receiveBufferBytes = 0);
    ~LiveClient();
    LiveClient(const LiveClient&) = delete;
    LiveClient& operator=(const LiveClient&) = delete;
    bool Connected() const { return connected_; }
    const std::string& Failure() const { return failure_; }
    // The next message; nothing when none came in timeoutMs or the socket closed (closeCode
    // then tells how).
    std::optional<Message> Next(int timeoutMs = 5000);
    // The next picture (binary message), skipping text.
    std::optional<Message> NextPicture(int timeoutMs = 5000);
    // Skips messages until a text one holds `part`.
    std::optional<Message> NextTextWith(const std::string& part, int timeoutMs = 5000);
    void Send(const std::string& text);
    int CloseCode() const { return closeCode_; }

  private:
    // Skips messages until one is wanted.
    std::optional<Message> NextWhere(const std::function<bool(const Message&)>& wanted,
                                     int timeoutMs);

    struct Impl;
    Impl* impl_ = nullptr;
    bool connected_ = false;
    int closeCode_ = 0;
    std::string failure_;
};
