/*
 * Wires the web viewer's parts together, the later ones built on the earlier, and passes opening
 * and closing on to the listener and the connection set.
 */
#include "web/web_port.h"

namespace {

LoginGuard::Settings LockoutOf(const WebOptions& options) {
    LoginGuard::Settings lockout;
    lockout.failures = options.lockoutFailures;
    lockout.windowMs = options.lockoutWindowMs;
    lockout.lockMs = options.lockoutMs;
    return lockout;
}

}  // namespace

// Members are built in the order the class declares them, whatever the order here: options_ and
// connections_ must stay ahead of the members built from them. Those are given options_, the
// port's own copy, not the caller's object.
WebPort::WebPort(boost::asio::io_context& io, const WebOptions& options,
                 const PasswordHasher& hasher, WebBackends backends, RelayCounters& counters,
                 std::function<RelayStatus()> status, const Clock& nowMs)
    : options_(options),
      guard_(LockoutOf(options_), nowMs),
      checker_(hasher, static_cast<size_t>(options_.limits.loginQueueLimit)),
      feeds_(io, backends.hub, options_.jpegQuality, nowMs),
      hdFeeds_(io, backends.hdHub, options_.hd, counters, nowMs),
      app_(WebServices{io, backends.hub, backends.registry, backends.alarms, backends.sessions,
                       guard_, checker_, feeds_, counters, std::move(status), options_}),
      context_{app_, feeds_, connections_, counters, options_, &hdFeeds_},
      listener_(io, context_) {}

bool WebPort::Open(std::string& error) {
    return listener_.Open(error);
}

void WebPort::Close() {
    listener_.Close();
    connections_.CloseAll();
}
