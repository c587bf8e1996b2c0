/*
 * Routes a browser request to its answer: page files first, then the status pages, the login, and
 * last the calls that need a session. Handle picks the route; AccessOf turns the session cookie
 * into a WebAccess, whose camera the later methods work on. LogIn gives the password to
 * services_.checker and AnswerLogin finishes on the checking thread, so a reply may come after
 * Handle has returned. Logout and shutdown also pass OrderAllowed. The objects that services_
 * refers to must outlive the WebApp, and the WebApp its pending logins.
 */
#include "web/web_app.h"

#include <algorithm>

#include <sodium.h>

#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <memory>

#include "common/log_text.h"
#include "hub/remote_shutdown.h"
#include "platform/text_encoding.h"
#include "web/web_assets.h"

namespace {

constexpr char kArea[] = "web";
// Alarms in one answer; AlarmList asks for one more to learn whether others follow.
constexpr int kAlarmPage = 10;
// What a CID and a password may be long; longer ones are wrong ones.
constexpr size_t kLongestCidText = 10;
// Counted in bytes of the UTF-8 text, before the change to GBK.
constexpr size_t kLongestPassword = 64;

// The view points into the request and must not outlive it. A missing header reads the same as an
// empty one; callers that must tell them apart use request.find.
std::string_view Field(const HttpRequest& request, http::field field) {
    const auto found = request.find(field);
    if (found == request.end()) {
        return {};
    }
    return {found->value().data(), found->value().size()};
}

// For headers looked up by text, such as X-CSRF-Token; Beast ignores upper and lower case in the
// name.
std::string_view Field(const HttpRequest& request, std::string_view name) {
    const auto found = request.find(boost::beast::string_view(name.data(), name.size()));
    if (found == request.end()) {
        return {};
    }
    return {found->value().data(), found->value().size()};
}

// Returns 0 to 15, or -1 for other characters, so that FormValue can tell a bad escape from the
// digit 0.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One value of an application/x-www-form-urlencoded body; nothing when it is missing or
// badly encoded.
std::optional<std::string> FormValue(std::string_view body, std::string_view name) {
    size_t start = 0;
    // With <= an empty body or an empty last pair gets its pass too; after the last pair start is
    // size + 1 and the loop ends.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) {
            end = body.size();
        }
        const std::string_view pair = body.substr(start, end - start);
        const size_t equals = pair.find('=');
        // Without a '=' the whole pair is the name and the value is empty. The name is compared
        // undecoded, and the first match decides, even when its value is badly encoded.
        if (pair.substr(0, equals) == name) {
            const std::string_view raw =
                equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
            std::string value;
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') {
                    value += ' ';
                } else if (raw[i] == '%') {
                    // Both digits must be there: "%41" has size 3, so i + 2 = 2 is inside and
                    // gives 'A'; "%4" is refused.
                    if (i + 2 >= raw.size()) {
                        return std::nullopt;
                    }
                    const int high = HexDigit(raw[i + 1]);
                    const int low = HexDigit(raw[i + 2]);
                    if (high < 0 || low < 0) {
                        return std::nullopt;
                    }
                    value += static_cast<char>(high * 16 + low);
                    // Leaves i on the second digit; the loop's ++i then moves past it.
                    i += 2;
                } else {
                    value += raw[i];
                }
            }
            return value;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// A CID as typed: 1 to 10 digits, no sign, above 0 and within int32.
int32_t ParseCid(std::string_view text) {
    // 0 stands for every refusal, so callers test cid > 0. Ten digits can exceed int32, as
    // 2147483648 does, hence the wider value below.
    if (text.empty() || text.size() > kLongestCidText) {
        return 0;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must reach the end of the text, or "12x" would pass as 12. Leading zeros are
    // accepted: "007" is 7.
    if (error != std::errc() || end != text.data() + text.size() || value <= 0 ||
        value > INT32_MAX) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

// int64_t holds any number of 18 digits, so the length limit rules out overflow. Refusing 0 keeps
// a real id apart from the 0 that AlarmList passes when no id is given.
std::optional<int64_t> ParseId(std::string_view text) {
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) {
        return std::nullopt;
    }
    return value;
}

HttpResponse NotFound() {
    return MakeResponse(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
}

// code goes into the JSON unescaped, so it must be a plain word such as "login" and not text from
// a request.
HttpResponse Error(http::status status, const std::string& code) {
    return JsonResponse(status, "{\"error\":\"" + code + "\"}");
}

// LogOut passes an empty token and 0, and Max-Age=0 makes the browser drop the cookie. HttpOnly
// hides the token from page script, so the CSRF token travels in the JSON answers instead. Secure
// is left out on plain HTTP, where it would keep the browser from sending the cookie back.
std::string SessionCookie(const std::string& token, int64_t maxAgeMs, bool secure) {
    return std::string(kSessionCookie) + "=" + token +
           "; Path=/; Max-Age=" + std::to_string(maxAgeMs / 1000) + "; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "");
}

// sodium_memcmp takes the same time wherever the texts differ, so timing does not show how much of
// a guess was right. It reads a.size() bytes from both, so the sizes must be compared first.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string CookieValue(const HttpRequest& request, std::string_view name) {
    // Beast keeps fields of one name next to each other, so the loop may end at the first other
    // name.
    for (auto field = request.find(http::field::cookie);
         field != request.end() && field->name() == http::field::cookie; ++field) {
        std::string_view rest(field->value().data(), field->value().size());
        while (!rest.empty()) {
            const size_t end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            // rest is shortened before pair is examined, so the loop must end. "a=1; b=2" gives
            // "a=1" and then " b=2", whose leading space is removed.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ') {
                pair.remove_prefix(1);
            }
            const size_t equals = pair.find('=');
            // The first cookie of this name wins. The split is at the first '=', so a value may
            // contain more of them.
            if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
                return std::string(pair.substr(equals + 1));
            }
        }
    }
    return {};
}

bool OriginIsThisHost(const HttpRequest& request, bool secure) {
    const std::string host = SaneHost(request);
    const std::string_view origin = Field(request, http::field::origin);
    return !host.empty() && origin == std::string(secure ? "https://" : "http://") + host;
}

WebApp::WebApp(WebServices services) : services_(std::move(services)) {}

std::optional<WebAccess> WebApp::AccessOf(const HttpRequest& request) {
    // The token is kept beside the session because the CSRF token is derived from it and LogOut
    // revokes by it.
    std::string token = CookieValue(request, kSessionCookie);
    if (token.empty()) {
        return std::nullopt;
    }
    std::optional<WebSession> session = services_.sessions.Find(token);
    if (!session) {
        return std::nullopt;
    }
    return WebAccess{std::move(*session), std::move(token)};
}

bool WebApp::StillValid(const std::string& token) {
    // Asks the store afresh instead of relying on the WebAccess the connection got when it opened.
    return services_.sessions.Find(token).has_value();
}

bool WebApp::OrderAllowed(const HttpRequest& request, const WebAccess& access,
                          const ClientInfo& client) {
    // A request without an Origin goes on to the token check; one with a foreign Origin fails
    // here, whatever its token.
    if (request.find(http::field::origin) != request.end() &&
        !OriginIsThisHost(request, client.secure)) {
        return false;
    }
    return SameText(Field(request, "X-CSRF-Token"), WebSessionStore::CsrfTokenFor(access.token));
}

void WebApp::Handle(const HttpRequest& request, const ClientInfo& client, Reply reply) {
    const std::string_view target(request.target().data(), request.target().size());
    const size_t questionMark = target.find('?');
    const std::string_view path = target.substr(0, questionMark);
    const std::string_view query = questionMark == std::string_view::npos
                                       ? std::string_view()
                                       : target.substr(questionMark + 1);
    const http::verb method = request.method();
    const bool reading = method == http::verb::get || method == http::verb::head;

    // Looked up before any session, so the page files load without a login. The query is already
    // cut off and plays no part.
    if (const WebAsset* asset = FindWebAsset(path)) {
        if (!reading) {
            reply(MakeResponse(http::status::method_not_allowed, "text/plain", "GET only\n"));
            return;
        }
        // The header must equal the etag exactly; a list of tags or a weak one gets the whole
        // file.
        if (Field(request, http::field::if_none_match) == asset->etag) {
            HttpResponse unchanged{http::status::not_modified, 11};
            unchanged.set(http::field::etag, BeastText(asset->etag));
            reply(std::move(unchanged));
            return;
        }
        HttpResponse response =
            MakeResponse(http::status::ok, asset->contentType, std::string(asset->bytes));
        response.set(http::field::etag, BeastText(asset->etag));
        // no-cache lets the browser keep the file but makes it ask again before each use, so a new
        // file shows at once and an unchanged one costs a 304.
        response.set(http::field::cache_control, "no-cache");
        reply(std::move(response));
        return;
    }
    if (path == "/healthz" && reading) {
        reply(JsonResponse(http::status::ok, HealthJson(services_.status())));
        return;
    }
    if (path == "/metrics" && reading) {
        HttpResponse response = MakeResponse(http::status::ok, "text/plain; version=0.0.4",
                                             PrometheusText(services_.status()));
        response.set(http::field::cache_control, "no-store");
        reply(std::move(response));
        return;
    }
    if (path == "/api/login") {
        if (method != http::verb::post) {
            reply(Error(http::status::method_not_allowed, "post-only"));
            return;
        }
        // LogIn owns the reply from here and may answer later on another thread, so reply must not
        // be used afterwards.
        LogIn(request, client, std::move(reply));
        return;
    }

    // Everything below belongs to a logged-in viewer of one camera.
    const bool isApi = path.rfind("/api/", 0) == 0;
    // /healthz and /metrics with a method other than GET or HEAD end here too.
    if (!isApi) {
        reply(NotFound());
        return;
    }
    const std::optional<WebAccess> access = AccessOf(request);
    if (path == "/api/session" && reading) {
        reply(access ? SessionInfo(*access, client) : Error(http::status::unauthorized, "login"));
        return;
    }
    if (!access) {
        // Unknown paths look the same logged in or not.
        const bool known = path == "/api/logout" || path == "/api/shutdown" ||
                           path == "/api/alarms" || path.rfind("/api/alarms/", 0) == 0;
        reply(known ? Error(http::status::unauthorized, "login") : NotFound());
        return;
    }
    // From here on access is set, which each *access below relies on.
    if (path == "/api/logout" && method == http::verb::post) {
        reply(OrderAllowed(request, *access, client) ? LogOut(*access, client)
                                                     : Error(http::status::forbidden, "csrf"));
        return;
    }
    if (path == "/api/shutdown" && method == http::verb::post) {
        reply(OrderAllowed(request, *access, client) ? Shutdown(*access, client)
                                                     : Error(http::status::forbidden, "csrf"));
        return;
    }
    // The reading routes skip OrderAllowed. Their camera comes from the session, so a request
    // cannot name another one.
    if (path == "/api/alarms" && reading) {
        reply(AlarmList(*access, query));
        return;
    }
    if (path.rfind("/api/alarms/", 0) == 0 && reading) {
        reply(AlarmPicture(*access, path));
        return;
    }
    reply(NotFound());
}

void WebApp::LogIn(const HttpRequest& request, const ClientInfo& client, Reply reply) {
    const std::string_view type = Field(request, http::field::content_type);
    // A prefix test, so that "; charset=UTF-8" after the type is accepted.
    if (type.rfind("application/x-www-form-urlencoded", 0) != 0) {
        reply(Error(http::status::unsupported_media_type, "form"));
        return;
    }
    // A login from another site's page is refused before anything is looked at.
    if (request.find(http::field::origin) != request.end() &&
        !OriginIsThisHost(request, client.secure)) {
        reply(Error(http::status::forbidden, "origin"));
        return;
    }
    const std::optional<std::string> cidText = FormValue(request.body(), "cid");
    std::optional<std::string> password = FormValue(request.body(), "password");
    // Cut to 11 characters, one more than ParseCid takes: an overlong text is still refused, while
    // the lock-out key and the log line stay short.
    const std::string typed = cidText ? cidText->substr(0, kLongestCidText + 1) : std::string();
    const int32_t cid = ParseCid(typed);
    // The pair the lock-out counts: the CID as a number when it is one, as typed otherwise.
    const std::string guardKey = cid > 0 ? std::to_string(cid) : "?" + typed;
    // Asked before the password is checked, so a locked-out pair costs no hashing and the right
    // password does not get in either.
    if (const int64_t lockedMs = services_.guard.LockedForMs(guardKey, client.address);
        lockedMs > 0) {
        ++services_.counters.loginsFailed;
        Log(LogLevel::Info, kArea, "%s: login for CID %s refused: locked out for %lld s more",
            client.address.c_str(), Printable(guardKey).c_str(),
            static_cast<long long>(lockedMs / 1000));
        // Rounded up so that the browser does not come back too early: 1500 ms gives 2 here, where
        // the log line shows 1.
        HttpResponse response = JsonResponse(http::status::too_many_requests,
                                             "{\"error\":\"locked\",\"retryAfterSeconds\":" +
                                                 std::to_string((lockedMs + 999) / 1000) + "}");
        response.set(http::field::retry_after, std::to_string((lockedMs + 999) / 1000));
        reply(std::move(response));
        return;
    }
    std::string hash;
    if (cid > 0) {
        // A CID that is not registered leaves hash empty and goes on through the same steps, so
        // that the answer does not give it away.
        if (const std::optional<CameraEntry> camera = services_.registry.Find(cid)) {
            hash = camera->passwordHash;
        }
    }
    // The camera holds its password as GBK bytes; the browser sends UTF-8.
    std::optional<std::string> gbk;
    // A password that is too long or cannot be converted leaves gbk empty. It is not refused here
    // but ends like a wrong one.
    if (password && password->size() <= kLongestPassword) {
        gbk = Utf8ToGbkExact(*password);
    }
    // sodium_memzero is used because a compiler may drop a plain memset on memory that is not read
    // again.
    if (password) {
        sodium_memzero(password->data(), password->size());
    }
    // When this is false the checker gets an empty hash, spends its time on the decoy and reports
    // no match.
    const bool known = !hash.empty() && gbk.has_value();
    std::string checked = gbk.value_or("");
    if (gbk) {
        sodium_memzero(gbk->data(), gbk->size());
    }
    // Shared because both the callback and the busy answer below need the reply. Check does not
    // call done when it returns false, so just one of them uses it.
    auto shared = std::make_shared<Reply>(std::move(reply));
    // The callback can run after this method has returned, so it holds copies of what it needs,
    // client included, and no reference to the request.
    const bool queued = services_.checker.Check(
        known ? hash : std::string(), std::move(checked),
        [this, known, cid, hash, guardKey, client, shared](bool matches) {
            AnswerLogin(matches, known, cid, hash, guardKey, client, std::move(*shared));
        });
    if (!queued) {
        Log(LogLevel::Warning, kArea, "%s: login refused: too many logins wait for their check",
            client.address.c_str());
        // Neither counted as a failed login nor reported to the guard, since no password was
        // checked.
        HttpResponse busy = Error(http::status::service_unavailable, "busy");
        busy.set(http::field::retry_after, "5");
        (*shared)(std::move(busy));
    }
}

void WebApp::AnswerLogin(bool matches, bool known, int32_t cid, const std::string& passwordHash,
                         const std::string& guardKey, const ClientInfo& client, Reply reply) {
    // An empty hash cannot match, so testing known as well is a second barrier.
    if (matches && known) {
        services_.guard.Succeeded(guardKey, client.address);
        // passwordHash is the one this password was verified against, carried over from LogIn.
        // Reading the registry again could tie the session to a newer hash that was not checked.
        const std::optional<std::string> token = services_.sessions.Create(cid, passwordHash);
        if (!token) {
            reply(Error(http::status::internal_server_error, "storage"));
            return;
        }
        Log(LogLevel::Info, kArea, "CID %d: viewer logged in from %s", cid, client.address.c_str());
        HttpResponse response =
            JsonResponse(http::status::ok, "{\"cid\":" + std::to_string(cid) + ",\"csrf\":\"" +
                                               WebSessionStore::CsrfTokenFor(*token) + "\"}");
        response.set(http::field::set_cookie,
                     SessionCookie(*token, services_.sessions.LifetimeMs(), client.secure));
        reply(std::move(response));
        return;
    }
    ++services_.counters.loginsFailed;
    // The returned time serves the log line alone; the browser learns of the lock-out at its next
    // try.
    const int64_t lockedMs = services_.guard.Failed(guardKey, client.address);
    Log(LogLevel::Info, kArea, "%s: login for CID %s failed%s", client.address.c_str(),
        Printable(guardKey).c_str(), lockedMs > 0 ? "; the pair is locked out" : "");
    // An unknown CID and a wrong password get the same answer after the same delay.
    HttpResponse response = Error(http::status::unauthorized, "wrong-password");
    auto timer = std::make_shared<boost::asio::steady_timer>(services_.io);
    timer->expires_after(std::chrono::milliseconds(services_.options.loginFailureDelayMs));
    // Waiting on a timer leaves the checking thread free for the next login. The callback holds
    // the timer, because destroying it would cancel the wait. The error code is ignored, so a
    // cancelled wait still sends the reply.
    timer->async_wait([timer, reply = std::move(reply),
                       response = std::move(response)](const boost::system::error_code&) mutable {
        reply(std::move(response));
    });
}

// A reloaded page can get its CSRF token here, since script cannot read the HttpOnly cookie.
HttpResponse WebApp::SessionInfo(const WebAccess& access, const ClientInfo& client) {
    return JsonResponse(http::status::ok,
                        "{\"cid\":" + std::to_string(access.session.cid) + ",\"csrf\":\"" +
                            WebSessionStore::CsrfTokenFor(access.token) + "\",\"online\":" +
                            (services_.hub.IsOnline(access.session.cid) ? "true" : "false") +
                            ",\"secure\":" + (client.secure ? "true" : "false") +
                            ",\"expiresMs\":" + std::to_string(access.session.expiresMs) + "}");
}

HttpResponse WebApp::LogOut(const WebAccess& access, const ClientInfo& client) {
    // Dropping the cookie in the browser is not enough: a copy of the token would still name a
    // session in the store.
    services_.sessions.Revoke(access.token);
    Log(LogLevel::Info, kArea, "CID %d: viewer session %s logged out from %s", access.session.cid,
        access.session.logName.c_str(), client.address.c_str());
    HttpResponse response = JsonResponse(http::status::ok, "{}");
    response.set(http::field::set_cookie, SessionCookie("", 0, client.secure));
    return response;
}

HttpResponse WebApp::Shutdown(const WebAccess& access, const ClientInfo& client) {
    // Names the session by logName, so the token itself stays out of this text.
    const std::string who =
        "web viewer session " + access.session.logName + " from " + client.address;
    // Each result other than Sent is answered as "offline".
    if (OrderRemoteShutdown(services_.hub, access.session.cid, who) != ShutdownOrderResult::Sent) {
        return Error(http::status::conflict, "offline");
    }
    return JsonResponse(http::status::ok, "{\"sent\":true}");
}

HttpResponse WebApp::AlarmList(const WebAccess& access, std::string_view query) {
    int64_t before = 0;
    // The query must be just "before=" and an id: "before=42&x=1" fails in ParseId, and another
    // name gets the second 400. Without a query before stays 0.
    if (query.rfind("before=", 0) == 0) {
        const std::optional<int64_t> id = ParseId(query.substr(7));
        if (!id) {
            return Error(http::status::bad_request, "before");
        }
        before = *id;
    } else if (!query.empty()) {
        return Error(http::status::bad_request, "query");
    }
    // Asks for 11 to show 10. An eleventh entry proves that more exist and is then dropped; with
    // exactly 10 more is false.
    std::vector<AlarmEntry> entries =
        services_.alarms.List(access.session.cid, before, kAlarmPage + 1);
    const bool more = entries.size() > static_cast<size_t>(kAlarmPage);
    if (more) {
        entries.pop_back();
    }
    std::string json = "{\"alarms\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        // The std::string in the middle is needed because two character pointers cannot be added.
        // The values are numbers and booleans, so nothing needs escaping.
        json += (i > 0 ? "," : "") + std::string("{\"id\":") + std::to_string(entries[i].id) +
                ",\"atMs\":" + std::to_string(entries[i].atMs) +
                (entries[i].fullSize ? ",\"full\":true}" : "}");
    }
    json += std::string("],\"more\":") + (more ? "true" : "false") + "}";
    return JsonResponse(http::status::ok, std::move(json));
}

HttpResponse WebApp::AlarmPicture(const WebAccess& access, std::string_view path) {
    // /api/alarms/<id>/ and before.jpg, after.jpg, or the full-size before-full.jpg and
    // after-full.jpg; nothing else.
    std::string_view rest = path.substr(std::string_view("/api/alarms/").size());
    // Handle has already matched the prefix. "/api/alarms/42/after.jpg" leaves "42/after.jpg":
    // slash is 2, the id 42 and the name "after.jpg".
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return NotFound();
    }
    const std::optional<int64_t> id = ParseId(rest.substr(0, slash));
    const std::string_view name = rest.substr(slash + 1);
    // The leading :: is needed because inside this class AlarmPicture means the method, not the
    // type.
    static const std::pair<std::string_view, ::AlarmPicture> kNames[] = {
        {"before.jpg", ::AlarmPicture::Before},
        {"after.jpg", ::AlarmPicture::After},
        {"before-full.jpg", ::AlarmPicture::FullBefore},
        {"after-full.jpg", ::AlarmPicture::FullAfter},
    };
    const auto named = std::find_if(std::begin(kNames), std::end(kNames),
                                    [name](const auto& entry) { return entry.first == name; });
    if (!id || named == std::end(kNames)) {
        return NotFound();
    }
    // The session's cid goes along with the id, since the id comes from the browser. No picture
    // gives the same 404 as a bad path.
    std::optional<std::vector<uint8_t>> bytes =
        services_.alarms.LoadPicture(*id, access.session.cid, named->second);
    if (!bytes) {
        return NotFound();
    }
    HttpResponse response =
        MakeResponse(http::status::ok, "image/jpeg", std::string(bytes->begin(), bytes->end()));
    // A stored picture never changes; only this browser may keep it.
    response.set(http::field::cache_control, "private, max-age=86400");
    return response;
}

std::optional<WebAccess> WebApp::AuthoriseLive(const HttpRequest& request, const ClientInfo& client,
                                               HttpResponse& refusal) {
    // Unlike OrderAllowed this demands an Origin: browsers send one with a WebSocket handshake,
    // but page script cannot add an X-CSRF-Token header to it. refusal is written only when
    // nothing is returned.
    if (!OriginIsThisHost(request, client.secure)) {
        Log(LogLevel::Warning, kArea, "%s: live socket refused: Origin \"%s\" is not this host",
            client.address.c_str(), Printable(Field(request, http::field::origin)).c_str());
        refusal = Error(http::status::forbidden, "origin");
        return std::nullopt;
    }
    std::optional<WebAccess> access = AccessOf(request);
    if (!access) {
        refusal = Error(http::status::unauthorized, "login");
        return std::nullopt;
    }
    return access;
}
