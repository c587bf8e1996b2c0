// What the web viewer answers: the built-in page files, the login and its sessions, the
// logged-in camera's alarms and their pictures, the shutdown order, /healthz and /metrics.
// Nothing is looked up by a path the browser names: a request either matches one of these
// exactly or gets 404.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/relay_counters.h"
#include "hub/hub.h"
#include "mail/mail_queue.h"
#include "store/alarm_store.h"
#include "store/cid_registry.h"
#include "store/web_session_store.h"
#include "web/live_feed.h"
#include "web/login_guard.h"
#include "web/metrics_text.h"
#include "web/password_checker.h"
#include "web/web_http.h"
#include "web/web_options.h"

struct WebServices {
    boost::asio::io_context& io;
    HubViewerSide& hub;
    CameraRegistry& registry;
    AlarmShelf& alarms;
    SessionStore& sessions;
    LoginGuard& guard;
    PasswordChecker& checker;
    LiveFeeds& feeds;
    RelayCounters& counters;
    std::function<RelayStatus()> status;
    const WebOptions& options;
};

// The session a cookie names and may use now.
struct WebAccess {
    WebSession session;
    std::string token;
};

inline constexpr char kSessionCookie[] = "ostavel_session";

class WebApp {
  public:
    explicit WebApp(WebServices services);

    // reply may be called on another thread, and later (a login waits for its check).
    using Reply = std::function<void(HttpResponse)>;
    void Handle(const HttpRequest& request, const ClientInfo& client, Reply reply);

    // A WebSocket upgrade to /live may go ahead: the session's cookie and an Origin of this
    // very host. Otherwise `refusal` says why, as the response to send.
    std::optional<WebAccess> AuthoriseLive(const HttpRequest& request, const ClientInfo& client,
                                           HttpResponse& refusal);
    // The session is still valid (an open live page looks again now and then).
    bool StillValid(const std::string& token);

  private:
    void LogIn(const HttpRequest& request, const ClientInfo& client, Reply reply);
    void AnswerLogin(bool matches, bool known, int32_t cid, const std::string& passwordHash,
                     const std::string& guardKey, const ClientInfo& client, Reply reply);
    HttpResponse SessionInfo(const WebAccess& access, const ClientInfo& client);
    HttpResponse LogOut(const WebAccess& access, const ClientInfo& client);
    HttpResponse Shutdown(const WebAccess& access, const ClientInfo& client);
    HttpResponse AlarmList(const WebAccess& access, std::string_view query);
    HttpResponse AlarmPicture(const WebAccess& access, std::string_view path);
    std::optional<WebAccess> AccessOf(const HttpRequest& request);
    // For orders: an Origin, when the browser sends one, of this host, and the session's
    // CSRF token in X-CSRF-Token.
    bool OrderAllowed(const HttpRequest& request, const WebAccess& access,
                      const ClientInfo& client);

    WebServices services_;
};

// The value of one cookie in a request's Cookie headers; empty when it has none.
std::string CookieValue(const HttpRequest& request, std::string_view name);
// The request's Origin is this host, by the scheme the request came with.
bool OriginIsThisHost(const HttpRequest& request, bool secure);
