/*
 * Hashes, checks and wipes passwords with libsodium. The limits chosen at construction are written
 * into each hash, so Verify works from the hash alone.
 */
#include "store/password_hasher.h"

#include <sodium.h>

PasswordHasher::PasswordHasher(Cost cost)
    : opsLimit_(cost == Cost::Interactive ? crypto_pwhash_OPSLIMIT_INTERACTIVE
                                          : crypto_pwhash_OPSLIMIT_MIN),
      memLimit_(cost == Cost::Interactive ? crypto_pwhash_MEMLIMIT_INTERACTIVE
                                          : crypto_pwhash_MEMLIMIT_MIN) {}

bool PasswordHasher::Initialise() {
    return sodium_init() >= 0;
}

std::optional<std::string> PasswordHasher::Hash(std::string_view password) const {
    char encoded[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(encoded, password.data(), password.size(), opsLimit_, memLimit_) != 0) {
        return std::nullopt;
    }
    return std::string(encoded);
}

bool PasswordHasher::Verify(const std::string& hash, std::string_view password) const {
    // A real hash fits crypto_pwhash_STRBYTES with its ending zero, so a text this long cannot be
    // one.
    if (hash.size() >= crypto_pwhash_STRBYTES) {
        return false;
    }
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool PasswordHasher::NeedsRehash(const std::string& hash) const {
    // Also true for a text that is no valid hash, since libsodium then returns -1.
    return crypto_pwhash_str_needs_rehash(hash.c_str(), opsLimit_, memLimit_) != 0;
}

void WipeSecret(std::string& secret) {
    if (!secret.empty()) {
        // clear() alone leaves the bytes in memory, and a plain memset could be optimised away.
        sodium_memzero(secret.data(), secret.size());
    }
    secret.clear();
}
