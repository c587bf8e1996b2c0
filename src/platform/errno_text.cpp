#include "platform/errno_text.h"

#include <cstring>
#include <string>

namespace {

// The GNU strerror_r returns the text, which may lie in the buffer or elsewhere; the POSIX one
// returns 0 and fills the buffer. Whichever the C library has, one of these takes its result.
[[maybe_unused]] std::string FromResult(const char* text, const char* /*buffer*/) {
    return text != nullptr ? text : "";
}

[[maybe_unused]] std::string FromResult(int result, const char* buffer) {
    return result == 0 ? buffer : "";
}

}  // namespace

std::string ErrnoText(int error) {
    char buffer[256] = {};
    std::string text = FromResult(strerror_r(error, buffer, sizeof buffer), buffer);
    return text.empty() ? "error " + std::to_string(error) : text;
}
