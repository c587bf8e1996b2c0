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

#include "cid_registry.h"
#include "database.h"

struct WebSession {
    int32_t cid = 0;
    int64_t expiresMs = 0;
    // A short, not secret, name of the session for log lines (a few hex digits of its hash).
    std::string logName;
};

class WebSessionStore {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    WebSessionStore(Database& database, CameraRegistry& registry, int64_t lifetimeMs, Clock nowMs);

    // A new session for a camera whose stored password hash the viewer just matched; the
    // token for the cookie (32 hex digits), nothing when the database failed.
    std::optional<std::string> Create(int32_t cid, const std::string& passwordHash);
    // The session of a cookie's token, while it is valid.
    std::optional<WebSession> Find(std::string_view token);
    void Revoke(std::string_view token);
    // Removes ended sessions; how many.
    int Prune();
    int64_t LifetimeMs() const { return lifetimeMs; }

    // The token the page must send with every order (POST), derived from the session token:
    // a page of another site can neither read the cookie nor compute it.
    static std::string CsrfTokenFor(std::string_view token);
    static bool IsTokenForm(std::string_view token);

  private:
    Database& database;
    CameraRegistry& registry;
    const int64_t lifetimeMs;
    Clock nowMs;
};
