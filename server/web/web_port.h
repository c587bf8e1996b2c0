// The web viewer's port: the listener (HTTP or HTTPS) and its connections, the routes, the
// lock-out and the password checks of web logins, and the live pictures of the watched cameras.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/relay_counters.h"
#include "hub/hub.h"
#include "store/alarm_store.h"
#include "store/camera_registry.h"
#include "store/password_hasher.h"
#include "store/web_session_store.h"
#include "web/hd_feed.h"
#include "web/live_feed.h"
#include "web/login_guard.h"
#include "web/password_checker.h"
#include "web/web_app.h"
#include "web/web_connection_set.h"
#include "web/web_context.h"
#include "web/web_listener.h"
#include "web/web_options.h"

// Where the web viewer finds the cameras, their alarms and the sessions.
struct WebBackends {
    HubViewerSide& hub;
    HubViewerSide& hdHub;
    CameraRegistry& registry;
    AlarmShelf& alarms;
    SessionStore& sessions;
};

class WebPort {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    WebPort(boost::asio::io_context& io, const WebOptions& options, const PasswordHasher& hasher,
            WebBackends backends, RelayCounters& counters, std::function<RelayStatus()> status,
            const Clock& nowMs);
    WebPort(const WebPort&) = delete;
    WebPort& operator=(const WebPort&) = delete;

    // Loads the certificate and key (when set) and starts listening; false with a message
    // naming what failed.
    bool Open(std::string& error);
    // Stops taking connections and closes the open ones, each on its own strand.
    void Close();
    // Every feed leaves the hub (the connections are gone).
    void LeaveHub() {
        feeds_.CloseAll();
        hdFeeds_.CloseAll();
    }
    // Ends the password checks' thread (the pool has stopped).
    void Stop() { checker_.Stop(); }

    uint16_t Port() const { return listener_.Port(); }
    LiveFeeds& Feeds() { return feeds_; }
    HdFeeds& HdLiveFeeds() { return hdFeeds_; }
    LoginGuard& Guard() { return guard_; }
    size_t ConnectionCount() const { return connections_.Count(); }

  private:
    const WebOptions options_;
    WebConnectionSet connections_;
    LoginGuard guard_;
    PasswordChecker checker_;
    LiveFeeds feeds_;
    HdFeeds hdFeeds_;
    WebApp app_;
    WebContext context_;
    WebListener listener_;
};
