// Salted, deliberately slow password hashes (libsodium's crypto_pwhash_str, Argon2id): what
// the relay keeps of a camera's viewing password, never the password itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Overwrites a password (or any secret) in memory and empties the string.
void WipeSecret(std::string& secret);

class PasswordHasher {
  public:
    enum class Cost {
        Interactive,  // libsodium's limits for logins
        Minimal,      // for tests: the same form, little work
    };
    explicit PasswordHasher(Cost cost);

    // False when libsodium cannot be used; nothing else works then.
    static bool Initialise();

    // The encoded hash (algorithm, limits and salt included); nothing when memory ran out.
    std::optional<std::string> Hash(std::string_view password) const;
    bool Verify(const std::string& hash, std::string_view password) const;
    // True when the hash was made with other limits than this hasher's.
    bool NeedsRehash(const std::string& hash) const;

  private:
    unsigned long long opsLimit_;
    size_t memLimit_;
};
