#include "platform/text_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace {

// Never given the failure value: OpenConverter keeps it out.
struct IconvCloser {
    void operator()(iconv_t handle) const { iconv_close(handle); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

IconvHandle OpenConverter(const char* to, const char* from) {
    iconv_t handle = iconv_open(to, from);
    // iconv_open fails with (iconv_t)-1.
    if (reinterpret_cast<intptr_t>(handle) == -1) {
        return IconvHandle(nullptr);
    }
    return IconvHandle(handle);
}

// Converts the whole input. On a byte sequence that cannot be converted, either stops
// (replacement empty: returns nullopt) or writes the replacement and skips
// `skipOnInvalid` bytes of input.
std::optional<std::string> Convert(const char* to, const char* from, std::string_view input,
                                   std::string_view replacement, size_t skipOnInvalid) {
    IconvHandle converter = OpenConverter(to, from);
    if (!converter) {
        return std::nullopt;
    }
    std::string output;
    char buffer[1024];
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    while (inLeft > 0) {
        char* out = buffer;
        size_t outLeft = sizeof(buffer);
        const size_t result = iconv(converter.get(), &in, &inLeft, &out, &outLeft);
        // Taken before anything else runs: the append below may allocate and change errno.
        const int error = errno;
        output.append(buffer, static_cast<size_t>(out - buffer));
        if (result != static_cast<size_t>(-1)) {
            continue;
        }
        if (error == E2BIG) {
            continue;
        }
        // EILSEQ: a sequence that cannot be converted; EINVAL: a sequence cut off at the end.
        if (replacement.empty()) {
            return std::nullopt;
        }
        output.append(replacement);
        size_t skip = skipOnInvalid < inLeft ? skipOnInvalid : inLeft;
        if (error == EILSEQ && skipOnInvalid == 0) {
            // Skip one whole UTF-8 character: the lead byte and its continuation bytes.
            skip = 1;
            while (skip < inLeft && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) {
                ++skip;
            }
        } else if (skip == 0) {
            skip = inLeft;
        }
        in += skip;
        inLeft -= skip;
    }
    // Flush any shift state (none for these encodings, but iconv asks for it).
    char* out = buffer;
    size_t outLeft = sizeof(buffer);
    iconv(converter.get(), nullptr, nullptr, &out, &outLeft);
    output.append(buffer, static_cast<size_t>(out - buffer));
    return output;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
    return Convert("UTF-8", "GBK", gbk, "\xEF\xBF\xBD", 1).value_or(std::string());
}

std::string Utf8ToGbk(std::string_view utf8) {
    return Convert("GBK", "UTF-8", utf8, "?", 0).value_or(std::string());
}

std::optional<std::string> Utf8ToGbkExact(std::string_view utf8) {
    return Convert("GBK", "UTF-8", utf8, {}, 0);
}
