/*
 * Turns a random cookie token into a row of web_sessions and back. Create hands out the token but
 * stores its digest, so Find and Revoke hash what the browser sends before they look for a row.
 * The row also carries a stamp of the password hash it was made with, which Find compares with the
 * one the registry holds now. Find only refuses an expired session; deleting such rows is left to
 * Prune.
 */
#include "store/web_session_store.h"

#include <sodium.h>

#include <array>

#include "common/log_text.h"

namespace {

constexpr char kArea[] = "web";

std::string Hex(const unsigned char* bytes, size_t length) {
    // sodium_bin2hex also writes a terminating zero, so 16 bytes need 33 characters here; pop_back
    // then leaves the 32 digits.
    std::string text(length * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, length);
    text.pop_back();
    return text;
}

// Keyed BLAKE2b of text; the key only keeps the purposes apart.
std::string Digest(std::string_view text, std::string_view purpose) {
    std::array<unsigned char, 32> digest{};
    // The purpose goes in as the key, so one token gives different digests as token_hash and as
    // CSRF token.
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size());
    return Hex(digest.data(), digest.size());
}

std::string TokenHash(std::string_view token) {
    return SessionTokenHash(token);
}

}  // namespace

std::string SessionTokenHash(std::string_view token) {
    // With another purpose text here, rows already stored would no longer be found by their token.
    return Digest(token, "ostavel web session");
}

std::string PasswordStamp(const std::string& passwordHash) {
    return Digest(passwordHash, "ostavel password stamp");
}

std::string NewSessionToken() {
    std::array<unsigned char, 16> random{};
    // 16 bytes become 32 hex digits, the length IsTokenForm demands; the two must change together.
    randombytes_buf(random.data(), random.size());
    return Hex(random.data(), random.size());
}

WebSessionStore::WebSessionStore(Database& database, CameraRegistry& registry, int64_t lifetimeMs,
                                 Clock nowMs)
    : database_(database), registry_(registry), lifetimeMs_(lifetimeMs), nowMs_(std::move(nowMs)) {}

bool WebSessionStore::IsTokenForm(std::string_view token) {
    if (token.size() != 32) {
        return false;
    }
    for (char c : token) {
        // Only lower case passes, as sodium_bin2hex writes it; an upper-case copy would hash to
        // another value anyway.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string WebSessionStore::CsrfTokenFor(std::string_view token) {
    return Digest(token, "ostavel csrf");
}

std::optional<std::string> WebSessionStore::Create(int32_t cid, const std::string& passwordHash) {
    const std::string token = NewSessionToken();
    const int64_t now = nowMs_();
    auto lock = database_.Lock();
    Statement insert = database_.Prepare(
        "INSERT INTO web_sessions(token_hash, cid, created_ms, expires_ms, password_stamp) "
        "VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!insert.Bind(1, TokenHash(token))
             .Bind(2, int64_t{cid})
             .Bind(3, now)
             .Bind(4, now + lifetimeMs_)
             .Bind(5, PasswordStamp(passwordHash))
             .Run()) {
        Log(LogLevel::Error, kArea, "CID %d: a session could not be stored", cid);
        return std::nullopt;
    }
    return token;
}

std::optional<WebSession> WebSessionStore::Find(std::string_view token) {
    // Malformed cookies end here, before any hashing or database work.
    if (!IsTokenForm(token)) {
        return std::nullopt;
    }
    const std::string hash = TokenHash(token);
    WebSession session;
    std::string stamp;
    {
        // The block releases the lock before the registry is asked and before the delete below
        // locks again.
        auto lock = database_.Lock();
        Statement select = database_.Prepare(
            "SELECT cid, expires_ms, password_stamp FROM web_sessions WHERE token_hash = ?1");
        select.Bind(1, hash);
        if (!select.Step()) {
            return std::nullopt;
        }
        session.cid = static_cast<int32_t>(select.Int(0));
        session.expiresMs = select.Int(1);
        stamp = select.Text(2);
    }
    if (nowMs_() >= session.expiresMs) {
        return std::nullopt;
    }
    // The camera's current password must still be the one the viewer gave.
    const std::optional<CameraEntry> camera = registry_.Find(session.cid);
    // A camera that is gone or has no password ends the session too. The row is deleted, so going
    // back to the old password later does not revive it.
    if (!camera || camera->passwordHash.empty() || PasswordStamp(camera->passwordHash) != stamp) {
        auto lock = database_.Lock();
        Statement remove = database_.Prepare("DELETE FROM web_sessions WHERE token_hash = ?1");
        remove.Bind(1, hash).Run();
        return std::nullopt;
    }
    session.logName = hash.substr(0, 8);
    return session;
}

void WebSessionStore::Revoke(std::string_view token) {
    if (!IsTokenForm(token)) {
        return;
    }
    auto lock = database_.Lock();
    Statement remove = database_.Prepare("DELETE FROM web_sessions WHERE token_hash = ?1");
    remove.Bind(1, TokenHash(token)).Run();
}

int WebSessionStore::Prune() {
    const int64_t now = nowMs_();
    auto lock = database_.Lock();
    Statement remove = database_.Prepare("DELETE FROM web_sessions WHERE expires_ms <= ?1");
    remove.Bind(1, now).Run();
    // Read while the lock is still held, so that no other statement run under it can change the
    // count first.
    return database_.Changes();
}
