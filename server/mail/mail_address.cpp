/*
 * Accepts an address only if it splits at a single @ into a dot-atom of at most 64 characters and
 * a domain of valid labels. IsDotAtom checks the dots for both halves and takes the permitted
 * characters as a function.
 */
#include "mail/mail_address.h"

#include <cctype>
#include <string>

namespace {

// The characters of a dot-atom (RFC 5322), without the dot.
bool IsAtomCharacter(unsigned char c) {
    if (std::isalnum(c)) {
        return true;
    }
    return std::string_view("!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

bool IsDotAtom(std::string_view text, bool (*allowed)(unsigned char)) {
    if (text.empty() || text.front() == '.' || text.back() == '.' ||
        text.find("..") != std::string_view::npos) {
        return false;
    }
    for (unsigned char c : text) {
        if (c != '.' && !allowed(c)) {
            return false;
        }
    }
    return true;
}

bool IsLabelCharacter(unsigned char c) {
    return std::isalnum(c) || c == '-';
}

bool IsDomain(std::string_view domain) {
    if (!IsDotAtom(domain, IsLabelCharacter) || domain.size() > 253) {
        return false;
    }
    size_t start = 0;
    // IsDotAtom has ruled out empty labels, so front() and back() are valid. For "cam.example" the
    // labels start at 0 and 4; then start becomes 12, past the size of 11, and the loop ends. One
    // label alone, such as "localhost", passes too.
    while (start <= domain.size()) {
        size_t end = domain.find('.', start);
        if (end == std::string_view::npos) {
            end = domain.size();
        }
        std::string_view label = domain.substr(start, end - start);
        if (label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

bool IsPlainMailAddress(std::string_view address) {
    if (address.size() > 254) {
        return false;
    }
    const size_t at = address.find('@');
    if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view local = address.substr(0, at);
    // For "user@" the domain is empty, which IsDotAtom refuses.
    return local.size() <= 64 && IsDotAtom(local, IsAtomCharacter) &&
           IsDomain(address.substr(at + 1));
}
