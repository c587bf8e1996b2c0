#include "config/auto_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/file_handle.h"
#include "platform/replace_file.h"

namespace {

constexpr char kDefaultConfigDir[] = "/etc/xdg";
constexpr char kDesktopEntryGroup[] = "[Desktop Entry]";
// An entry is a few lines; reading more than this only guards against a huge file.
constexpr size_t kMaxEntryBytes = 64 * 1024;

bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((extra == 2 && codePoint < 0x800) || (extra == 3 && codePoint < 0x10000) ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string WithoutTrailingSlash(const std::string& folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string EntryPath(const std::string& folder) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path + kAutoStartEntryName;
}

}  // namespace

std::string AutoStartFolderFor(const char* xdgConfigDirs) {
    std::string_view dirs = xdgConfigDirs != nullptr ? xdgConfigDirs : "";
    std::string first(dirs.substr(0, dirs.find(':')));
    // A relative entry would depend on the working directory; the desktop rules ignore it.
    if (first.empty() || first.front() != '/') {
        first = kDefaultConfigDir;
    }
    if (first.back() != '/') {
        first += '/';
    }
    return first + "autostart/";
}

std::string SystemAutoStartFolder() {
    return AutoStartFolderFor(std::getenv("XDG_CONFIG_DIRS"));
}

std::string DesktopEntryExecValue(std::string_view programPath) {
    if (programPath.empty() || programPath.front() != '/' || !IsValidUtf8(programPath)) {
        return {};
    }
    std::string value = "\"";
    for (char c : programPath) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return {};
        }
        switch (c) {
            case '"':
            case '`':
            case '$':
                // The string escape of the value is undone before the quoting rule, so the
                // quoting backslash itself is written doubled.
                value += "\\\\";
                value += c;
                break;
            case '\\':
                // Quoting escapes it to "\\"; the string escape of the value doubles both.
                value += "\\\\\\\\";
                break;
            case '%':
                value += "%%";
                break;
            default:
                value += c;
        }
    }
    value += '"';
    return value;
}

std::string AutoStartEntryText(std::string_view programPath) {
    const std::string exec = DesktopEntryExecValue(programPath);
    if (exec.empty()) {
        return {};
    }
    return std::string(kDesktopEntryGroup) +
           "\n"
           "Type=Application\n"
           "Name=Ostavel\n"
           "Comment=Home-watch camera\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n";
}

std::string ExecValueOfEntry(std::string_view entryText) {
    bool inEntryGroup = false;
    while (!entryText.empty()) {
        const size_t end = entryText.find('\n');
        std::string_view line = Trim(entryText.substr(0, end));
        entryText.remove_prefix(end == std::string_view::npos ? entryText.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            inEntryGroup = line == kDesktopEntryGroup;
            continue;
        }
        if (!inEntryGroup) {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        if (Trim(line.substr(0, equals)) == "Exec") {
            return std::string(Trim(line.substr(equals + 1)));
        }
    }
    return {};
}

bool IsAutoStartEnabled(const std::string& folder) {
    UniqueFd entry(::open(EntryPath(folder).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (entry.Get() < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(entry.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    std::string text(kMaxEntryBytes, '\0');
    size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(entry.Get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    text.resize(filled);
    return !ExecValueOfEntry(text).empty();
}

bool EnableAutoStart(const std::string& folder, const std::string& programPath) {
    const std::string text = AutoStartEntryText(programPath);
    if (text.empty()) {
        return false;
    }
    const std::string directory = WithoutTrailingSlash(folder);
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    // Read by the session of every user who logs in.
    return ReplaceFile(EntryPath(folder), text, 0644);
}

bool DisableAutoStart(const std::string& folder) {
    return ::unlink(EntryPath(folder).c_str()) == 0;
}
