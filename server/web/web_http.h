// The HTTP types the web viewer's parts share, and what every response carries.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Who sent a request.
struct ClientInfo {
    std::string address;  // IP address, no port
    bool secure = false;  // came over TLS
};

// Beast (1.74) speaks boost::string_view.
inline boost::beast::string_view BeastText(std::string_view text) {
    return {text.data(), text.size()};
}

HttpResponse MakeResponse(http::status status, std::string_view contentType, std::string body);
// A small JSON body ({"error":"..."} and the like) with no caching.
HttpResponse JsonResponse(http::status status, std::string json);

// The Host header when it is a plain host[:port] (letters, digits, '.', '-', ':', '[', ']');
// empty otherwise, so that it can stand in a header or be compared safely.
std::string SaneHost(const HttpRequest& request);

// Content-Security-Policy and the other headers every response carries.
void AddSecurityHeaders(HttpResponse& response, const std::string& host, bool secure);
