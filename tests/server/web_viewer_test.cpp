// The web viewer's HTTP side against the real server on loopback: login and its lock-out,
// sessions (expiry, a new viewing password, logout), CSRF, hostile paths, another camera's
// pictures, oversized requests, the security headers, /healthz and /metrics.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "camera_client.h"
#include "jpeg_pictures.h"
#include "protocol/alarm_upload_bytes.h"
#include "support/wait_until.h"
#include "test_relay.h"
#include "web_client.h"

namespace {

// Milliseconds, the unit AdvanceClock is given in this file. Seven of the days below make
// 604,800,000 ms, the same span as the cookie's Max-Age of 604800 seconds.
constexpr int64_t kMinute = int64_t{60} * 1000;
constexpr int64_t kDay = int64_t{24} * 60 * kMinute;

// A relay with one camera (CID 1000, viewing password "pw-one") logged in.
class WebViewer : public testing::Test {
  protected:
    // The adjust function runs last, so a derived fixture can add to or replace what is set here.
    // The default {} makes an empty std::function, which tests false and is skipped.
    explicit WebViewer(const std::function<void(RelayOptions&)>& adjust = {})
        : relay([&](RelayOptions& options) {
              options.web.sessionCheckMs = 100;
              if (adjust) {
                  adjust(options);
              }
          }) {}

    // A fatal failure here makes GoogleTest skip the test body, so the tests may take an open
    // relay for granted without checking it again.
    void SetUp() override {
        ASSERT_TRUE(relay.Opened()) << relay.OpenError();
        camera = LogInCamera("1000", "pw-one");
    }

    // The caller owns the returned client and must hold on to it for as long as the camera has to
    // be online, because destroying the client closes its connection. The checks are EXPECT and
    // not ASSERT because ASSERT can only be used in functions that return void.
    std::unique_ptr<CameraClient> LogInCamera(const std::string& cidText,
                                              const std::string& password) {
        auto client = std::make_unique<CameraClient>(relay.Port());
        const std::optional<int32_t> given = client->LogIn(cidText, password);
        EXPECT_TRUE(given.has_value());
        // The camera's login reply can come before the relay has finished its work on the viewing
        // password. Without this wait, a browser login straight afterwards could race with it and
        // be judged by the earlier state.
        EXPECT_TRUE(relay.Server().Passwords().WaitIdle(5000));
        return client;
    }

    // Every call gives a browser without cookie or CSRF token, so two calls stand for two
    // independent visitors even when the address is the same.
    WebClient Browser(const std::string& from = "127.0.0.1") {
        return WebClient(relay.HttpPort(), from);
    }

    // The relay is declared before the camera because members are destroyed in reverse order: the
    // camera's connection closes first, while the relay it talks to still exists.
    TestRelay relay;
    std::unique_ptr<CameraClient> camera;
};

// Three different reasons for refusal (wrong password, unknown CID, a CID that is no number) must
// give the same status and body and no cookie, so that the answer does not tell which cameras
// exist. The successful login then follows from the same browser object.
TEST_F(WebViewer, TheRightPasswordOpensASessionAndAWrongOneLooksLikeAnUnknownCamera) {
    WebClient browser = Browser();
    const WebReply wrong = browser.LogIn("1000", "pw-two");
    const WebReply unknown = browser.LogIn("4242", "pw-one");
    const WebReply notANumber = browser.LogIn("../1000", "pw-one");
    for (const WebReply* reply : {&wrong, &unknown, &notANumber}) {
        EXPECT_EQ(reply->status, 401);
        EXPECT_EQ(reply->body, "{\"error\":\"wrong-password\"}");
        EXPECT_TRUE(reply->setCookies.empty());
    }
    EXPECT_TRUE(browser.sessionCookie.empty());
    EXPECT_EQ(browser.Get("/api/session").status, 401);

    const WebReply right = browser.LogIn("1000", "pw-one");
    ASSERT_EQ(right.status, 200) << right.body;
    ASSERT_EQ(right.setCookies.size(), 1u);
    const std::string& cookie = right.setCookies[0];
    // regex_match has to cover the whole cookie, so an extra attribute fails as surely as a
    // missing one. This relay has no certificate and its cookie therefore has no Secure; the TLS
    // test at the end expects it.
    EXPECT_TRUE(std::regex_match(cookie, std::regex("ostavel_session=[0-9a-f]{32}; Path=/; "
                                                    "Max-Age=604800; HttpOnly; SameSite=Strict")))
        << cookie;
    EXPECT_EQ(JsonField(right.body, "cid"), "1000");
    EXPECT_EQ(browser.csrf.size(), 64u);
    const WebReply session = browser.Get("/api/session");
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(JsonField(session.body, "cid"), "1000");
    EXPECT_EQ(JsonField(session.body, "online"), "true");
    // The session request gives out the same CSRF token as the login did, not a fresh one, so a
    // token the page already holds stays valid.
    EXPECT_EQ(JsonField(session.body, "csrf"), browser.csrf);
    // The database keeps a hash of the token, never the token itself.
    const std::string token = browser.sessionCookie.substr(std::string("ostavel_session=").size());
    // The write-ahead log is searched as well as the main file, because SQLite can leave recent
    // writes there until a checkpoint moves them over.
    std::ifstream database(relay.DataDir() / "data" / "relay.db", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration; the {} is the end-of-stream iterator.
    const std::string bytes((std::istreambuf_iterator<char>(database)), {});
    std::ifstream wal(relay.DataDir() / "data" / "relay.db-wal", std::ios::binary);
    const std::string walBytes((std::istreambuf_iterator<char>(wal)), {});
    EXPECT_EQ(bytes.find(token), std::string::npos);
    EXPECT_EQ(walBytes.find(token), std::string::npos);
    // By now this password has been sent in refused logins (for 4242 and ../1000) and in an
    // accepted one, so both paths are covered by the one check.
    EXPECT_FALSE(relay.Log().Contains("pw-one"));

    // A camera without a viewing password opens with its number alone; a password typed
    // for it anyway is a wrong one.
    auto open = LogInCamera("2000", "");
    WebClient other = Browser();
    EXPECT_EQ(other.LogIn("2000", "guess").status, 401);
    EXPECT_EQ(other.LogIn("2000", "").status, 200);
}

TEST_F(WebViewer, AChinesePasswordMatchesTheGbkBytesTheCameraSent) {
    // The camera sends its password as GBK; the browser types UTF-8.
    auto chinese = LogInCamera("3000", "\xC3\xDC\xC2\xEB");  // 密码 in GBK
    // The relay has to bring both sides to one encoding: the same two characters are four bytes in
    // GBK and six in UTF-8. The literal here relies on the source being compiled as UTF-8.
    EXPECT_EQ(Browser().LogIn("3000", "密码").status, 200);
    // The camera's own bytes are refused when a browser sends them. They are not valid UTF-8: C3
    // must be followed by a byte from 80 to BF, and DC is outside that range.
    EXPECT_EQ(Browser().LogIn("3000", "\xC3\xDC\xC2\xEB").status, 401);
}

// A fixture of its own, because the delay must be in the options before the relay opens, and
// because the other tests make many wrong logins that would each wait for it.
class WebViewerWithDelay : public WebViewer {
  protected:
    WebViewerWithDelay()
        : WebViewer([](RelayOptions& options) { options.web.loginFailureDelayMs = 300; }) {}
};

TEST_F(WebViewerWithDelay, AWrongPasswordIsAnsweredAfterTheDelayARightOneAtOnce) {
    WebClient browser = Browser();
    // The delay is measured in real time on the steady clock; the relay's adjustable clock plays
    // no part in this test.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(browser.LogIn("1000", "nope").status, 401);
    // The cast drops fractions of a millisecond, so 299.9 ms counts as 299 and fails the check.
    // The measured time includes the whole exchange, which can only make it longer than the delay
    // itself.
    const auto wrongMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    EXPECT_GE(wrongMs, 300);
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(browser.LogIn("1000", "pw-one").status, 200);
    // This login follows a failure for the same CID and address, so it also shows that one earlier
    // failure does not slow down the right password.
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(300));
}

TEST_F(WebViewer, FiveFailuresOfOneCidFromOneAddressLockThatPairForTenMinutes) {
    WebClient attacker = Browser("127.0.0.1");
    // Four failures, then the window passes: they no longer count.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(attacker.LogIn("1000", "guess").status, 401);
    }
    relay.AdvanceClock(10 * kMinute + 1000);
    // If the first four failures still counted, the first try here would be the fifth and the
    // second would already get 429. The printed index tells at which try that happened.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(attacker.LogIn("1000", "guess").status, 401) << i;
    }
    EXPECT_EQ(attacker.LogIn("1000", "guess").status, 401);  // the fifth in the window
    // The lock is checked ahead of the password: even the right one gets 429 and no cookie.
    // Retry-After is in seconds, and straight after the fifth failure it is the full ten minutes.
    const WebReply locked = attacker.LogIn("1000", "pw-one");
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.Header("Retry-After"), "600");
    EXPECT_TRUE(locked.setCookies.empty());
    // An unknown CID locks just the same, so a lock-out tells nothing.
    for (int i = 0; i < 5; ++i) {
        attacker.LogIn("4242", "guess");
    }
    EXPECT_EQ(attacker.LogIn("4242", "guess").status, 429);

    // Another address, and another CID from the same address, are not locked.
    EXPECT_EQ(Browser("127.0.0.2").LogIn("1000", "pw-one").status, 200);
    auto second = LogInCamera("2000", "pw-two");
    EXPECT_EQ(Browser("127.0.0.1").LogIn("2000", "pw-two").status, 200);

    // Both sides of the limit: 598 s after the lock it still holds, and 3 s later, at 601 s, it is
    // gone. The refused try in between must not start the ten minutes again, or the last login
    // would fail.
    relay.AdvanceClock(10 * kMinute - 2000);
    EXPECT_EQ(attacker.LogIn("1000", "pw-one").status, 429);
    relay.AdvanceClock(3000);
    EXPECT_EQ(attacker.LogIn("1000", "pw-one").status, 200);
    EXPECT_TRUE(relay.Log().Contains("127.0.0.1: login for CID 1000 refused: locked out"));
}

TEST_F(WebViewer, ASessionEndsAfterSevenDaysAtLogoutAndWhenTheCameraChangesItsPassword) {
    WebClient browser = Browser();
    ASSERT_EQ(browser.LogIn("1000", "pw-one").status, 200);
    // One minute before the seven days the session is good, and one minute after them it is not.
    // The request in between must not extend it: with a lifetime counted from the last use, the
    // check after the second step would still get 200.
    relay.AdvanceClock(7 * kDay - kMinute);
    EXPECT_EQ(browser.Get("/api/session").status, 200);
    relay.AdvanceClock(2 * kMinute);
    EXPECT_EQ(browser.Get("/api/session").status, 401);
    EXPECT_EQ(browser.Get("/api/alarms").status, 401);

    // A new viewing password (the camera logs in again with it) ends every session, also
    // the open live page, which is closed with 4001.
    ASSERT_EQ(browser.LogIn("1000", "pw-one").status, 200);
    WebClient second = Browser();
    ASSERT_EQ(second.LogIn("1000", "pw-one").status, 200);
    LiveClient live(relay.HttpPort(), browser.sessionCookie, browser.Origin());
    ASSERT_TRUE(live.Connected());
    // The greeting shows that the relay is serving this live page before the password changes, so
    // the close seen later is that of an established session and not a refused connection.
    ASSERT_TRUE(live.NextTextWith("\"hello\""));
    // The same password again changes nothing.
    camera = LogInCamera("1000", "pw-one");
    EXPECT_EQ(browser.Get("/api/session").status, 200);
    camera = LogInCamera("1000", "pw-new");
    EXPECT_EQ(browser.Get("/api/session").status, 401);
    EXPECT_EQ(second.Get("/api/session").status, 401);
    // No message is expected to hold this word, so the call reads past whatever still arrives
    // until the socket closes or 5 s pass. Only then does the close code on the next line mean
    // anything.
    EXPECT_FALSE(live.NextTextWith("never", 5000));
    EXPECT_EQ(live.CloseCode(), 4001);
    EXPECT_EQ(Browser().LogIn("1000", "pw-one").status, 401);
    EXPECT_EQ(Browser().LogIn("1000", "pw-new").status, 200);

    // Logout needs the CSRF token too, and ends the session for good.
    WebClient leaving = Browser();
    ASSERT_EQ(leaving.LogIn("1000", "pw-new").status, 200);
    // Copied before logout, so that the replay below sends the old token whatever logout does to
    // this client's own cookie. The 401 then shows that the session ended in the relay and not
    // just in the browser.
    const std::string cookie = leaving.sessionCookie;
    // The refused logout must leave the session as it was, since the next line uses the same
    // cookie with the token and expects 200.
    EXPECT_EQ(leaving.Post("/api/logout", "").status, 403);
    EXPECT_EQ(leaving.Post("/api/logout", "", {{"X-CSRF-Token", leaving.csrf}}).status, 200);
    WebClient replay = Browser();
    replay.sessionCookie = cookie;
    EXPECT_EQ(replay.Get("/api/session").status, 401);
}

TEST_F(WebViewer, TheShutdownOrderNeedsTheSessionsCsrfTokenAndIsLoggedWithWhoAsked) {
    WebClient browser = Browser();
    ASSERT_EQ(browser.LogIn("1000", "pw-one").status, 200);
    WebClient other = Browser();
    auto second = LogInCamera("2000", "pw-two");
    ASSERT_EQ(other.LogIn("2000", "pw-two").status, 200);
    struct Case {
        std::string what;
        std::map<std::string, std::string> headers;
        std::string cookie;
    };
    // Each case sends the valid cookie of a logged-in session, so the 403 can only come from the
    // CSRF token or the Origin. The last case has the right token and is refused for its Origin
    // alone.
    const std::vector<Case> refused = {
        {"no token", {}, browser.sessionCookie},
        {"a wrong token", {{"X-CSRF-Token", std::string(64, 'a')}}, browser.sessionCookie},
        {"another session's token", {{"X-CSRF-Token", other.csrf}}, browser.sessionCookie},
        {"another site's page",
         {{"X-CSRF-Token", browser.csrf}, {"Origin", "http://evil.example"}},
         browser.sessionCookie},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        WebClient sender = Browser();
        sender.sessionCookie = c.cookie;
        EXPECT_EQ(sender.Post("/api/shutdown", "", c.headers).status, 403);
    }
    WebClient stranger = Browser();
    // Without a cookie the answer is 401 and not 403, even with a valid token: the token counts
    // only together with its own session.
    EXPECT_EQ(stranger.Post("/api/shutdown", "", {{"X-CSRF-Token", browser.csrf}}).status, 401);
    // The order exists only as a POST. A GET, which a plain link or an image tag could cause,
    // finds nothing at this path.
    EXPECT_EQ(browser.Get("/api/shutdown").status, 404);

    const WebReply sent = browser.Post(
        "/api/shutdown", "", {{"X-CSRF-Token", browser.csrf}, {"Origin", browser.Origin()}});
    EXPECT_EQ(sent.status, 200);
    std::optional<RelayMessage> order = camera->ReadRecord();
    ASSERT_TRUE(order.has_value());
    EXPECT_TRUE(order->Is(RelayMessageType::RemoteShutdown));
    // The log names the session by eight hex digits and not by the 32-digit token, so a line of it
    // cannot be used as a cookie.
    EXPECT_TRUE(std::regex_search(relay.Log().All(),
                                  std::regex("CID 1000: RemoteShutdown sent, asked by web viewer "
                                             "session [0-9a-f]{8} from 127\\.0\\.0\\.1")));
    // Only the session's own camera got it.
    EXPECT_FALSE(second->ReadRecord(300).has_value());

    camera->Close();
    // The relay learns of the closed connection on its own time. Without the wait, the next order
    // could still find the camera online and get 200.
    ASSERT_TRUE(WaitUntil([&] { return !relay.Server().Viewers().IsOnline(1000); }, 5000));
    // The session outlives the camera's connection: the cookie and the token are still accepted,
    // and the refusal is about the camera's state, hence 409 and not 401 or 403.
    const WebReply offline = browser.Post("/api/shutdown", "", {{"X-CSRF-Token", browser.csrf}});
    EXPECT_EQ(offline.status, 409);
    EXPECT_EQ(offline.body, "{\"error\":\"offline\"}");
}

// Stores an alarm of the camera through its connection, as the camera does.
void UploadAlarm(CameraClient& camera, int level) {
    // The two pictures get different levels so that a mix-up of before and after shows. Send
    // returns before the relay has stored the alarm, so callers must wait for the stored count or
    // the queued mail before they look at the result.
    AlarmUpload upload;
    upload.mailbox = "owner@example.org";
    upload.hasPictures = true;
    upload.firstPicture = MakeJpeg(level);
    upload.secondPicture = MakeJpeg(level + 100);
    // A failing ASSERT leaves only this helper and not the calling test, which then goes on to its
    // own wait and fails there too.
    ASSERT_TRUE(camera.Send(PackAlarmUpload(upload)));
}

TEST_F(WebViewer, AViewerSeesItsOwnCamerasAlarmsNewestFirstInPagesAndNoOtherCamerasPictures) {
    auto neighbour = LogInCamera("2000", "pw-two");
    for (int i = 0; i < 12; ++i) {
        UploadAlarm(*camera, i);
    }
    UploadAlarm(*neighbour, 50);
    // Twelve alarms of this camera and one of the neighbour. They travel on separate connections,
    // so the test waits for the total before it reads any ids.
    ASSERT_TRUE(WaitUntil([&] { return relay.Server().Alarms().Measure().count == 13; }, 10000));
    const std::vector<AlarmEntry> theirs = relay.Server().Alarms().List(2000, 0, 10);
    ASSERT_EQ(theirs.size(), 1u);

    WebClient browser = Browser();
    ASSERT_EQ(browser.LogIn("1000", "pw-one").status, 200);
    const WebReply first = browser.Get("/api/alarms");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.Header("Cache-Control"), "no-store");
    std::vector<int64_t> ids;
    // The ids are picked out of the JSON by pattern, because JsonField is made for flat objects
    // and this answer holds a list.
    const std::regex idPattern("\"id\":(\\d+)");
    for (auto it = std::sregex_iterator(first.body.begin(), first.body.end(), idPattern);
         it != std::sregex_iterator(); ++it) {
        ids.push_back(std::stoll((*it)[1]));
    }
    ASSERT_EQ(ids.size(), 10u) << first.body;
    // Sorted when read from back to front means that the ids fall from front to back, so the
    // newest alarm is first.
    EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
    EXPECT_NE(first.body.find("\"more\":true"), std::string::npos);
    // The last id of the first page is its smallest, and the next page starts below it. With 12
    // alarms and pages of 10, two are left and more turns false.
    const WebReply second = browser.Get("/api/alarms?before=" + std::to_string(ids.back()));
    EXPECT_NE(second.body.find("\"more\":false"), std::string::npos);
    // Counts opening braces less the one of the outer object: three braces mean two alarms. This
    // holds only while an alarm entry has no object nested in it.
    EXPECT_EQ(std::count(second.body.begin(), second.body.end(), '{') - 1, 2) << second.body;
    // The comma belongs to the search: without it, the id 1 would also be found in 13.
    EXPECT_EQ(second.body.find("\"id\":" + std::to_string(theirs[0].id) + ","), std::string::npos);

    // Both pictures of an own alarm, as stored.
    const WebReply before =
        browser.Get("/api/alarms/" + std::to_string(ids.front()) + "/before.jpg");
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.Header("Content-Type"), "image/jpeg");
    const auto stored = relay.Server().Alarms().Load(ids.front());
    ASSERT_TRUE(stored);
    EXPECT_EQ(before.body, std::string(stored->before.begin(), stored->before.end()));
    const WebReply after = browser.Get("/api/alarms/" + std::to_string(ids.front()) + "/after.jpg");
    EXPECT_EQ(after.body, std::string(stored->after.begin(), stored->after.end()));
    // The neighbour's alarm, by its id, is not there for this session.
    for (const char* name : {"before.jpg", "after.jpg"}) {
        // The answer is 404 and not 403, the same as for an id that does not exist, so a session
        // cannot find out which ids belong to other cameras.
        EXPECT_EQ(browser.Get("/api/alarms/" + std::to_string(theirs[0].id) + "/" + name).status,
                  404);
    }
    // Not logged in: nothing.
    EXPECT_EQ(Browser().Get("/api/alarms/" + std::to_string(ids.front()) + "/before.jpg").status,
              401);
}

TEST_F(WebViewer, NoPathOutsideTheBuiltInFilesAndTheSessionsAlarmPicturesCanBeReached) {
    UploadAlarm(*camera, 1);
    auto neighbour = LogInCamera("2000", "pw-two");
    UploadAlarm(*neighbour, 2);
    ASSERT_TRUE(WaitUntil([&] { return relay.Server().Alarms().Measure().count == 2; }, 10000));
    // at() throws when the list is empty, which GoogleTest reports as a failure of this test,
    // where an index would be undefined behaviour.
    const int64_t theirs = relay.Server().Alarms().List(2000, 0, 1).at(0).id;
    const std::string theirsText = std::to_string(theirs);
    // The two uploads are stored in whichever order their connections are served.
    const std::string oursText = std::to_string(relay.Server().Alarms().List(1000, 0, 1).at(0).id);
    WebClient browser = Browser();
    ASSERT_EQ(browser.LogIn("1000", "pw-one").status, 200);

    // The paths try parent directories plain, percent-encoded, encoded twice and with backslashes,
    // then NUL bytes, absolute paths and ids that are no proper number. 99999999999999999999 is
    // beyond the largest int64_t, 9223372036854775807, and must be refused rather than wrapped.
    // The neighbour's real alarm is in the list too, as the one path that would work in another
    // session.
    const std::vector<std::string> hostile = {
        "/..",
        "/../relay.db",
        "/relay.db",
        "/data/relay.db",
        "/alarms/1000",
        "/%2e%2e/relay.db",
        "/%2E%2E%2Frelay.db",
        "/..%2frelay.db",
        "/%252e%252e%252frelay.db",
        "/.%2e/.%2e/etc/passwd",
        "/..\\relay.db",
        "/%5c..%5crelay.db",
        "/app.js%00",
        "/app.js%00.png",
        "/app.js/",
        "/app.js/..",
        "/./app.js",
        "//etc/passwd",
        "/etc/passwd",
        "/proc/self/environ",
        "http://127.0.0.1/etc/passwd",
        "/api/alarms/1/before.jpg/../../../relay.db",
        "/api/alarms/1/..%2f..%2f..%2frelay.db",
        "/api/alarms/1%2fbefore.jpg",
        "/api/alarms/1/before.jpg%00",
        "/api/alarms/1/before.png",
        "/api/alarms/1/../1/before.jpg",
        "/api/alarms/-1/before.jpg",
        "/api/alarms/0x1/before.jpg",
        "/api/alarms/99999999999999999999/before.jpg",
        "/api/alarms/1000/2025-01-01/000000-before.jpg",
        "/api/alarms/" + theirsText + "/before.jpg",
        "/api/alarms/" + theirsText + "/after.jpg",
        "/api/../index.html",
        "/api/nothing",
    };
    for (const std::string& path : hostile) {
        SCOPED_TRACE(path);
        // The browser is logged in, so a 404 means that the path was looked at and turned down,
        // not that a session was lacking.
        const WebReply reply = browser.Get(path);
        EXPECT_EQ(reply.status, 404) << reply.body.substr(0, 200);
        // An SQLite database begins with this word and /etc/passwd normally has a line with root:,
        // so these two checks would catch file contents in the body whatever the status says.
        EXPECT_EQ(reply.body.find("SQLite"), std::string::npos);
        EXPECT_EQ(reply.body.find("root:"), std::string::npos);
    }
    // A raw NUL or a space in the request line is no request at all.
    for (const std::string& line :
         {std::string("GET /app.js\0 HTTP/1.1", 21), std::string("GET /a b HTTP/1.1")}) {
        // The first line is built with its length, 21 bytes, because a string made from the bare
        // literal would end at the NUL and leave out the rest of the request line.
        const WebReply reply = RawExchange(relay.HttpPort(), line + "\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(reply.status, 400);
    }
    // What may be reached, for contrast.
    for (const std::string& path :
         {std::string("/"), std::string("/index.html"), std::string("/app.js"),
          std::string("/style.css"), std::string("/icon.svg"),
          "/api/alarms/" + oursText + "/before.jpg", "/api/alarms/" + oursText + "/after.jpg"}) {
        // These run in the same session as the refused paths, which shows that the 404s above do
        // not come from a relay that refuses everything.
        EXPECT_EQ(browser.Get(path).status, 200) << path;
    }
}

// The help page the camera's window opens: served to anyone at /help, in both languages (the
// page's script shows the one asked for or the browser's), with its own script and style.
TEST_F(WebViewer, TheHelpPageIsServedToAnyoneAtHelp) {
    // This browser does not log in, so every page below has to be served without a session.
    WebClient browser = Browser();
    const WebReply help = browser.Get("/help?lang=en");
    ASSERT_EQ(help.status, 200);
    EXPECT_EQ(help.Header("Content-Type"), "text/html; charset=utf-8");
    for (const char* part : {"id=\"help-zh\"", "id=\"help-en\"", "什么是CID", "What is the CID",
                             "需要密码验证", "outside the home", "src=\"help.js\""}) {
        EXPECT_NE(help.body.find(part), std::string::npos) << part;
    }
    // The Content-Security-Policy allows no inline code, so a browser would ignore an inline
    // script or style. Both have to stay in files of their own.
    EXPECT_EQ(help.body.find("<script>"), std::string::npos) << "no inline script";
    EXPECT_EQ(help.body.find("style="), std::string::npos) << "no inline style";
    EXPECT_EQ(browser.Get("/help.html").body, help.body);
    EXPECT_EQ(browser.Get("/help.js").Header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(browser.Get("/help.css").status, 200);
    // Names are matched exactly: /help and /help.html give the same page, but a trailing slash
    // makes it another name.
    EXPECT_EQ(browser.Get("/help/").status, 404);
}

TEST_F(WebViewer, EveryResponseCarriesTheSecurityHeaders) {
    WebClient browser = Browser();
    ASSERT_EQ(browser.LogIn("1000", "pw-one").status, 200);
    const WebReply page = browser.Get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_EQ(page.body.find("<script>"), std::string::npos) << "no inline script";
    EXPECT_EQ(page.body.find("style="), std::string::npos) << "no inline style";
    // Fetched first because the tag is sent back below in If-None-Match, which turns that request
    // into a 304 without a body.
    const std::string scriptTag = browser.Get("/app.js").Header("ETag");
    // One reply for each way an answer can come about: built-in files, 304, 404, JSON, 401, plain
    // text, and a request refused while its header is still being read. The order matters, since
    // the third entry is looked up by index below.
    std::vector<std::pair<std::string, WebReply>> replies = {
        {"page", page},
        {"script", browser.Get("/app.js")},
        {"unchanged", browser.Get("/app.js", {{"If-None-Match", scriptTag}})},
        {"not found", browser.Get("/nothing")},
        {"api", browser.Get("/api/session")},
        {"not logged in", Browser().Get("/api/alarms")},
        {"login", Browser().LogIn("1000", "wrong")},
        {"health", browser.Get("/healthz")},
        {"metrics", browser.Get("/metrics")},
        {"header too large",
         RawExchange(relay.HttpPort(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                                           std::string(9000, 'x') + "\r\n\r\n")},
    };
    EXPECT_EQ(replies[2].second.status, 304);
    // The page's tag does not match the script, so the script is sent in full. A tag shared by all
    // files would wrongly give 304 here.
    EXPECT_EQ(browser.Get("/app.js", {{"If-None-Match", page.Header("ETag")}}).status, 200);
    for (const auto& [what, reply] : replies) {
        SCOPED_TRACE(what);
        // Status 0 means there was no answer and so no headers; stopping here keeps one lost
        // connection from showing up as a row of missing headers.
        ASSERT_NE(reply.status, 0);
        const std::string policy = reply.Header("Content-Security-Policy");
        // rfind from position 0 can match only at the very start, so this asks whether the policy
        // begins with that text.
        EXPECT_EQ(policy.rfind("default-src 'self';", 0), 0u) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
        EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
        EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY");
        EXPECT_EQ(reply.Header("Referrer-Policy"), "no-referrer");
    }
}

class WebViewerLimits : public WebViewer {
  protected:
    // 400 ms keeps the test of the unfinished request short, yet leaves the complete requests on
    // loopback enough time to be read and answered.
    WebViewerLimits()
        : WebViewer([](RelayOptions& options) {
              options.web.limits.requestLimitMs = 400;
              options.web.limits.maxConnections = 4;
          }) {}
};

TEST_F(WebViewerLimits, OversizedAndSlowRequestsAreRefused) {
    const std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    EXPECT_EQ(RawExchange(relay.HttpPort(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                                std::string(20000, 'c') + "\r\n\r\n")
                  .status,
              431);
    // This body really is sent, with its true length, so it is refused for its size and not for a
    // mismatch between the two.
    const std::string body(5000, 'x');
    EXPECT_EQ(
        RawExchange(relay.HttpPort(), head +
                                          "Content-Type: application/x-www-form-urlencoded\r\n"
                                          "Content-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body)
            .status,
        413);
    // No body follows, so the 413 has to come from the announced length alone. The number does not
    // fit in 32 bits (at most 4294967295), so a parser that cut it down would see a much smaller
    // length.
    EXPECT_EQ(RawExchange(relay.HttpPort(), head + "Content-Length: 99999999999\r\n\r\n").status,
              413);
    // A request that never ends is closed after the time limit, unanswered.
    const auto started = std::chrono::steady_clock::now();
    // The client itself would wait 5 s, so status 0 in under 3 s shows that the relay closed the
    // connection and not that the client gave up.
    EXPECT_EQ(RawExchange(relay.HttpPort(), "GET / HTTP/1.1\r\nHost: 12", 5000).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
}

// The cap alone: idle connections that say nothing stay open for the whole test (a short
// request limit would close them while the test is still opening the others).
class WebViewerConnectionCap : public WebViewer {
  protected:
    WebViewerConnectionCap()
        : WebViewer([](RelayOptions& options) {
              options.web.limits.requestLimitMs = 120000;
              options.web.limits.maxConnections = 4;
          }) {}
};

TEST_F(WebViewerConnectionCap, ANewConnectionBeyondTheCapIsClosedAtOnceAndTheOthersStillWork) {
    std::vector<std::unique_ptr<CameraClient>> idle;  // plain sockets that say nothing
    idle.reserve(4);
    for (int i = 0; i < 4; ++i) {
        // CameraClient serves here only as a plain TCP connection to the HTTP port; no login is
        // sent on it.
        idle.push_back(std::make_unique<CameraClient>(relay.HttpPort()));
    }
    // Generous: the wait ends as soon as the relay holds all four.
    ASSERT_TRUE(WaitUntil([&] { return relay.Server().WebConnectionCount() == 4; }, 30000));
    // The fifth connection is closed without any HTTP answer, so the client sees status 0 and not
    // an error status. The log line checked next shows that the cap was the reason.
    EXPECT_EQ(Browser().Get("/healthz").status, 0);
    EXPECT_TRUE(relay.Log().WaitFor("4 browser connections are open already"));
    idle.clear();
    // The relay notices the closed sockets one after another. Waiting for zero makes sure that the
    // last request finds a free place, and also shows that closed connections are given back.
    ASSERT_TRUE(WaitUntil([&] { return relay.Server().WebConnectionCount() == 0; }, 5000));
    EXPECT_EQ(Browser().Get("/healthz").status, 200);
}

TEST_F(WebViewer, HealthAndMetricsTellWhatTheRelayDoes) {
    const WebReply health = Browser().Get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(JsonField(health.body, "status"), "ok");
    EXPECT_EQ(JsonField(health.body, "camerasOnline"), "1");
    UploadAlarm(*camera, 3);
    // The alarm carries a mail address, so storing it also queues a mail. The metrics below expect
    // exactly that one as waiting, with none sent or failed.
    ASSERT_TRUE(WaitUntil([&] { return relay.Server().Mails().WaitingCount() == 1; }, 5000));
    WebClient browser = Browser();
    ASSERT_EQ(browser.LogIn("1000", "pw-one").status, 200);
    LiveClient live(relay.HttpPort(), browser.sessionCookie, browser.Origin());
    ASSERT_TRUE(live.Connected());
    // Connected() tells only that the WebSocket was accepted. Waiting for this message lets the
    // relay get as far as serving the page before viewers and decoders are counted.
    ASSERT_TRUE(live.NextTextWith("\"camera\""));
    const WebReply metrics = browser.Get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4");
    // The line break at the end makes the values exact: without it, a count of 10 would also match
    // a search for 1.
    for (const char* line :
         {"ostavel_cameras_online 1\n", "ostavel_viewers 1\n", "ostavel_live_decoders 1\n",
          "ostavel_mails_queued 1\n", "ostavel_mails_sent_total 0\n",
          "ostavel_mails_failed_total 0\n", "ostavel_web_logins_failed_total 0\n",
          "# TYPE ostavel_pictures_relayed_total counter\n",
          "# TYPE ostavel_received_bytes_total counter\n"}) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    }
    // The match keeps iterators into metrics.body and no copy, so that string must stay alive and
    // unchanged until the number has been read.
    std::smatch bytes;
    ASSERT_TRUE(
        std::regex_search(metrics.body, bytes,
                          std::regex("ostavel_received_bytes_total\\{side=\"camera\"\\} (\\d+)")));
    EXPECT_GT(std::stoll(bytes[1]), 3000) << "the alarm's pictures came in";
    // Only the first digit is checked, and it is not zero: the amount sent depends on the answers
    // so far, so no exact figure is expected.
    EXPECT_TRUE(std::regex_search(metrics.body,
                                  std::regex("ostavel_sent_bytes_total\\{side=\"web\"\\} [1-9]")));
}

}  // namespace

namespace {

// One HTTPS request (certificate not checked: the test's own, made for 127.0.0.1).
WebReply HttpsExchange(int port, const std::string& method, const std::string& target,
                       const std::string& body, const std::map<std::string, std::string>& headers) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    // All steps run one after another on this thread, so io.run() is not needed. Connect and write
    // errors are not tested on their own: after a failed connect the handshake fails too, and
    // after a failed write the read does, and both of those are checked.
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    beast::error_code error;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(stream).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
        error);
    stream.handshake(asio::ssl::stream_base::client, error);
    if (error) {
        // An empty WebReply has status 0, the same sign for no answer that WebClient and
        // RawExchange give, so tests can check all three alike.
        return {};
    }
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // set() replaces a field of the same name, so a caller can also override the Host given above.
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    request.body() = body;
    // Works out Content-Length from the body, so it must come after the body is assigned and
    // before the write.
    request.prepare_payload();
    http::write(stream, request, error);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response, error);
    if (error) {
        return {};
    }
    WebReply reply;
    reply.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        // Names are put in lower case because WebReply keeps them so. A repeated name leaves only
        // its last value in the map, which is why the cookies are also collected one by one.
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        reply.headers[name] = std::string(field.value());
        if (name == "set-cookie") {
            reply.setCookies.push_back(std::string(field.value()));
        }
    }
    reply.body = response.body();
    return reply;
}

TEST(WebViewerTls, WithACertificateTheViewerSpeaksOnlyHttpsAndItsCookieIsSecure) {
    // Declared before the relay and so destroyed after it: the certificate and key files stay in
    // place for as long as the relay exists.
    ScratchDir keys;
    const auto certificate = MakeTestCertificate(keys.Path());
    ASSERT_TRUE(certificate);
    const std::string cert = certificate->certFile;
    const std::string key = certificate->keyFile;
    TestRelay relay([&](RelayOptions& options) {
        options.web.tlsCertFile = cert;
        options.web.tlsKeyFile = key;
    });
    ASSERT_TRUE(relay.Opened()) << relay.OpenError();
    CameraClient camera(relay.Port());
    // LogIn gives an optional, which compares equal to 1000 only if it holds a value; a failed
    // login therefore fails here as well.
    ASSERT_EQ(camera.LogIn("1000", "pw"), 1000);
    ASSERT_TRUE(relay.Server().Passwords().WaitIdle(5000));
    const std::string origin = "https://127.0.0.1:" + std::to_string(relay.HttpPort());

    const WebReply page = HttpsExchange(relay.HttpPort(), "GET", "/", "", {});
    EXPECT_EQ(page.status, 200);
    // With a certificate the policy also names a wss address on this host for the live WebSocket;
    // the search stops before the port.
    EXPECT_NE(page.Header("Content-Security-Policy").find("connect-src 'self' wss://127.0.0.1:"),
              std::string::npos);
    const WebReply login =
        HttpsExchange(relay.HttpPort(), "POST", "/api/login", "cid=1000&password=pw",
                      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", origin}});
    ASSERT_EQ(login.status, 200);
    ASSERT_EQ(login.setCookies.size(), 1u);
    // The order of the attributes is part of the check. Secure comes last, after the ones that the
    // cookie has without TLS too.
    EXPECT_NE(login.setCookies[0].find("; HttpOnly; SameSite=Strict; Secure"), std::string::npos)
        << login.setCookies[0];
    // A plain-HTTP origin is another site for an HTTPS relay.
    EXPECT_EQ(HttpsExchange(relay.HttpPort(), "POST", "/api/login", "cid=1000&password=pw",
                            {{"Content-Type", "application/x-www-form-urlencoded"},
                             {"Origin", "http://127.0.0.1:" + std::to_string(relay.HttpPort())}})
                  .status,
              403);
    // Plain HTTP gets no answer on the HTTPS port.
    EXPECT_EQ(WebClient(relay.HttpPort()).Get("/healthz").status, 0);
}

}  // namespace
