// The web viewer's sessions: a random 128-bit token in the browser's cookie, and in SQLite
// only a hash of it, the camera it may watch, when it ends, and a stamp of the camera's
// viewing password at login. A session ends after its lifetime, at logout, and as soon as the
// camera logs in with another viewing password (the stamp no longer matches).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/cid_registry.h"
#include "store/database.h"

struct WebSession {
    int32_t cid = 0;
    int64_t expiresMs = 0;
    // A short, not secret, name of the session for log lines (a few hex digits of its hash).
    std::string logName;
};

// Where sessions are kept: this relay's SQLite (WebSessionStore), or a NATS key-value bucket
// that every relay node reads (ClusterSessions).
class SessionStore {
  public:
    virtual ~SessionStore() = default;
    // A new session for a camera whose stored password hash the viewer just matched; the
    // token for the cookie (32 hex digits), nothing when it could not be stored.
    virtual std::optional<std::string> Create(int32_t cid, const std::string& passwordHash) = 0;
    // The session of a cookie's token, while it is valid.
    virtual std::optional<WebSession> Find(std::string_view token) = 0;
    virtual void Revoke(std::string_view token) = 0;
    // Removes ended sessions; how many.
    virtual int Prune() = 0;
    virtual int64_t LifetimeMs() const = 0;
};

// What is kept of a token: a keyed hash (64 hex digits). Of a password hash: a stamp that
// changes with it.
std::string SessionTokenHash(std::string_view token);
std::string PasswordStamp(const std::string& passwordHash);
// A new random token for a cookie.
std::string NewSessionToken();

class WebSessionStore : public SessionStore {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    WebSessionStore(Database& database, CameraRegistry& registry, int64_t lifetimeMs, Clock nowMs);

    std::optional<std::string> Create(int32_t cid, const std::string& passwordHash) override;
    std::optional<WebSession> Find(std::string_view token) override;
    void Revoke(std::string_view token) override;
    int Prune() override;
    int64_t LifetimeMs() const override { return lifetimeMs_; }

    // The token the page must send with every order (POST), derived from the session token:
    // a page of another site can neither read the cookie nor compute it.
    static std::string CsrfTokenFor(std::string_view token);
    static bool IsTokenForm(std::string_view token);

  private:
    Database& database_;
    CameraRegistry& registry_;
    const int64_t lifetimeMs_;
    Clock nowMs_;
};
