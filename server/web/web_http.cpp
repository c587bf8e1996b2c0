/*
 * Builds the web responses and their common headers. JsonResponse adds no-store to what
 * MakeResponse builds. SaneHost filters the Host header, which is compared with an Origin
 * elsewhere, and AddSecurityHeaders puts a host into its policy.
 */
#include "web/web_http.h"

#include <boost/beast/http/field.hpp>

HttpResponse MakeResponse(http::status status, std::string_view contentType, std::string body) {
    // 11 is Beast's form of HTTP/1.1.
    HttpResponse response{status, 11};
    response.set(http::field::content_type, BeastText(contentType));
    response.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is in place.
    response.prepare_payload();
    return response;
}

HttpResponse JsonResponse(http::status status, std::string json) {
    HttpResponse response =
        MakeResponse(status, "application/json; charset=utf-8", std::move(json));
    response.set(http::field::cache_control, "no-store");
    return response;
}

std::string SaneHost(const HttpRequest& request) {
    const auto found = request.find(http::field::host);
    if (found == request.end()) {
        return {};
    }
    const std::string_view host(found->value().data(), found->value().size());
    if (host.empty() || host.size() > 255) {
        return {};
    }
    // Colons and brackets allow a port and IPv6, as in "[::1]:8443". A space or ';' could end the
    // address inside the policy header, so one such character refuses the whole host.
    for (char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
                             c == '[' || c == ']';
        if (!allowed) {
            return {};
        }
    }
    return std::string(host);
}

void AddSecurityHeaders(HttpResponse& response, const std::string& host, bool secure) {
    // The live socket is of this very host; 'self' covers it in current browsers, the explicit
    // address in older ones.
    std::string connect = "connect-src 'self'";
    // host is inserted as it is, so it must be filtered text such as SaneHost returns; when empty,
    // 'self' stands alone.
    if (!host.empty()) {
        connect += std::string(secure ? " wss://" : " ws://") + host;
    }
    // Inline scripts and styles do not run under this policy; blob: admits pictures that page
    // script makes.
    response.set("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; " +
                     connect +
                     "; object-src 'none'; base-uri 'none'; form-action 'self'; "
                     "frame-ancestors 'none'");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Cross-Origin-Opener-Policy", "same-origin");
    response.set("Cross-Origin-Resource-Policy", "same-origin");
    response.set(http::field::server, "ostavel-relay");
}
