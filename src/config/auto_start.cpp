/*
 * Turns login auto-start on and off by writing, reading and removing a desktop entry in an XDG
 * autostart folder. A place is worked out first: the system folder when this user may write there
 * or has no folder of their own, otherwise the user's folder with the system one as fallback. The
 * entry text is built and checked in full before anything touches the disk, and an empty string
 * means it was refused. Reading goes back through the same entry format, so an entry without Exec,
 * or a hidden one, counts as present but not starting. No state is kept between calls: every
 * question is answered from the disk.
 */
#include "config/auto_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/file_handle.h"
#include "platform/replace_file.h"

namespace {

constexpr char kDefaultConfigDir[] = "/etc/xdg";
constexpr char kDesktopEntryGroup[] = "[Desktop Entry]";
// An entry is a few lines; reading more than this only guards against a huge file.
constexpr size_t kMaxEntryBytes = size_t{64} * 1024;

// Decodes each sequence to its code point, since well-formed bytes alone don't rule out overlong
// forms or surrogates. For C2 A9 the lead gives 2, and (2 << 6) | 0x29 is 0xA9, which is accepted.
// Empty text is valid.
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
            // Lands here for a stray continuation byte (80 to BF), for C0 and C1, which could only
            // begin an overlong form, and for F5 and above, which lie past the Unicode range.
            return false;
        }
        // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of
        // the text is refused before the loop below would read past it.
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

// Strips '\r' at the back as well, so lines of a file with CRLF endings compare equal. The result
// is a view into the caller's text and lives no longer than that.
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
    // A lone "/" is kept: emptying it would turn the root into a path that names nothing.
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

// Takes the first folder of the colon-separated list: "/opt/xdg:/etc/xdg" gives
// "/opt/xdg/autostart/". Null, an empty first item or a relative one gives "/etc/xdg/autostart/";
// later items are not tried.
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

namespace {

bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; the cast keeps UTF-8 text acceptable.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// A text an entry can carry: UTF-8 without control characters (a line break would end the
// value, and the rules have no escape for the others in Exec).
bool Writable(std::string_view text) {
    return IsValidUtf8(text) && !HasControlCharacter(text);
}

// One argument of Exec, in double quotes: the quoting rule escapes ", `, $ and \ with a
// backslash, and the string escape of the value, undone before the quoting rule, doubles every
// backslash once more; "%" is "%%" (field codes).
void AppendExecArgument(std::string& value, std::string_view argument) {
    value += '"';
    for (char c : argument) {
        switch (c) {
            case '"':
            case '`':
            case '$':
                // Two backslashes reach the file. The string escape reduces them to one, which
                // then quotes the character, so a$b is stored as a\\$b.
                value += "\\\\";
                value += c;
                break;
            case '\\':
                // Four backslashes reach the file: the string escape leaves two, and the quoting
                // rule leaves the one that was meant.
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
}

// A value of the string type (TryExec, Path): only the backslash is escaped.
std::string StringValue(std::string_view text) {
    std::string value;
    for (char c : text) {
        value += c;
        if (c == '\\') {
            value += '\\';
        }
    }
    return value;
}

bool IsAbsolutePath(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

}  // namespace

// Gives an empty string when the command can't be written: no program, a program path that isn't
// absolute, or an argument that is not clean UTF-8 text. One bad argument refuses the whole
// command instead of being dropped.
std::string DesktopEntryExecValue(const std::vector<std::string>& command) {
    if (command.empty() || !IsAbsolutePath(command.front())) {
        return {};
    }
    std::string value;
    for (const std::string& argument : command) {
        if (!Writable(argument)) {
            return {};
        }
        // Empty only before the first argument, because even an empty argument adds its two
        // quotes.
        if (!value.empty()) {
            value += ' ';
        }
        AppendExecArgument(value, argument);
    }
    return value;
}

std::string DesktopEntryExecValue(std::string_view programPath) {
    return DesktopEntryExecValue(std::vector<std::string>{std::string(programPath)});
}

// An empty working folder is allowed and leaves out Path; a relative or unwritable-as-text one
// refuses the whole entry. TryExec takes the program as a plain string, without the quotes and
// "%%" that Exec needs.
std::string AutoStartEntryText(const AutoStartCommand& command) {
    std::vector<std::string> line = {command.program};
    line.insert(line.end(), command.arguments.begin(), command.arguments.end());
    const std::string exec = DesktopEntryExecValue(line);
    const std::string& folder = command.workingFolder;
    if (exec.empty() || (!folder.empty() && (!IsAbsolutePath(folder) || !Writable(folder)))) {
        return {};
    }
    std::string text = std::string(kDesktopEntryGroup) +
                       "\n"
                       "Type=Application\n"
                       "Name=Ostavel\n"
                       "Comment=Home-watch camera\n"
                       "TryExec=" +
                       StringValue(command.program) + "\nExec=" + exec + "\n";
    // The configuration, and with it the camera number, lies in the working folder.
    if (!folder.empty()) {
        text += "Path=" + StringValue(folder) + "\n";
    }
    return text + "Terminal=false\n";
}

// Returns the first match within the entry group, trimmed but with its escapes still in place. A
// missing key and an empty value both give an empty string.
std::string ValueOfEntry(std::string_view entryText, std::string_view key) {
    bool inEntryGroup = false;
    while (!entryText.empty()) {
        const size_t end = entryText.find('\n');
        std::string_view line = Trim(entryText.substr(0, end));
        // Without the npos case, end + 1 would wrap to 0 on a last line lacking a line break, and
        // the loop would never finish.
        entryText.remove_prefix(end == std::string_view::npos ? entryText.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // Other groups may carry an Exec of their own, which must not be taken for the
            // entry's.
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
        if (Trim(line.substr(0, equals)) == key) {
            return std::string(Trim(line.substr(equals + 1)));
        }
    }
    return {};
}

std::string ExecValueOfEntry(std::string_view entryText) {
    return ValueOfEntry(entryText, "Exec");
}

// With no usable XDG_CONFIG_HOME, a home of "/home/u" gives "/home/u/.config/autostart/". Empty
// when neither is an absolute path, which AutoStartPlaceFor takes as having no user folder.
std::string UserAutoStartFolderFor(const char* xdgConfigHome, const char* home) {
    std::string base;
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') {
        base = xdgConfigHome;
    } else if (home != nullptr && home[0] == '/') {
        base = home;
        if (base.back() != '/') {
            base += '/';
        }
        base += ".config";
    } else {
        return {};
    }
    if (base.back() != '/') {
        base += '/';
    }
    return base + "autostart/";
}

AutoStartEntry ReadAutoStartEntry(const std::string& folder) {
    // O_NONBLOCK keeps the open from hanging if a FIFO bears the entry's name; the check on the
    // open descriptor then turns it away as Missing.
    UniqueFd entry(::open(EntryPath(folder).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (entry.Get() < 0) {
        return AutoStartEntry::Missing;
    }
    struct stat info {};
    if (::fstat(entry.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return AutoStartEntry::Missing;
    }
    std::string text(kMaxEntryBytes, '\0');
    size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(entry.Get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a read error both stop here, and whatever was read so far is judged.
        if (got <= 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    text.resize(filled);
    if (ExecValueOfEntry(text).empty() || ValueOfEntry(text, "Hidden") == "true") {
        return AutoStartEntry::Inert;
    }
    return AutoStartEntry::Starts;
}

bool IsAutoStartEnabled(const std::string& folder) {
    return ReadAutoStartEntry(folder) == AutoStartEntry::Starts;
}

bool EnableAutoStart(const std::string& folder, const AutoStartCommand& command) {
    // Built before the folder is made, so a refused command leaves nothing behind on disk.
    const std::string text = AutoStartEntryText(command);
    if (text.empty()) {
        return false;
    }
    const std::string directory = WithoutTrailingSlash(folder);
    // Makes one level at most, which is why MayWriteEntryInto looks no further up than the parent.
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    // Read by the session of every user who logs in.
    return ReplaceFile(EntryPath(folder), text, 0644);
}

bool DisableAutoStart(const std::string& folder) {
    return ::unlink(EntryPath(folder).c_str()) == 0;
}

namespace {

// Has no Exec and is hidden, so ReadAutoStartEntry reports Inert rather than Missing, and that
// stops the fallback to the system entry.
constexpr char kHiddenEntryText[] =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Ostavel\n"
    "Hidden=true\n";

// Makes folder and every missing folder above it, the ones the user's configuration lives in
// readable by the user only, as the XDG rules ask.
bool MakeFolderWithParents(const std::string& folder) {
    const std::string path = WithoutTrailingSlash(folder);
    // Starts past the leading slash: "/home/u/.config" tries "/home", "/home/u", then the whole
    // path once find returns npos. Folders already there are passed over with their modes
    // unchanged.
    for (size_t next = path.find('/', 1);; next = path.find('/', next + 1)) {
        const std::string part = path.substr(0, next);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (next == std::string::npos) {
            return true;
        }
    }
}

// Where this user could write an entry: the folder, or the folder above it when the folder
// is still to be made (as EnableAutoStart does). Checked with the effective user's rights.
bool MayWriteEntryInto(const std::string& folder) {
    const std::string path = WithoutTrailingSlash(folder);
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
        return true;
    }
    // Just a missing folder leads on to its parent; one that exists but refuses writing settles
    // the answer.
    if (errno != ENOENT) {
        return false;
    }
    const size_t separator = path.rfind('/');
    const std::string parent = separator == 0 ? "/" : path.substr(0, separator);
    return separator != std::string::npos &&
           ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

// An empty userFolder in the result is the signal the functions below read as "work on the system
// folder alone".
AutoStartPlace AutoStartPlaceFor(const std::string& systemFolder, bool maySystemFolderBeWritten,
                                 const std::string& userFolder) {
    if (maySystemFolderBeWritten || userFolder.empty()) {
        return AutoStartPlace{systemFolder, {}};
    }
    return AutoStartPlace{systemFolder, userFolder};
}

AutoStartPlace AutoStartPlaceOfThisUser() {
    const std::string systemFolder = SystemAutoStartFolder();
    return AutoStartPlaceFor(
        systemFolder, MayWriteEntryInto(systemFolder),
        UserAutoStartFolderFor(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
}

bool IsAutoStartEnabled(const AutoStartPlace& place) {
    if (!place.userFolder.empty()) {
        const AutoStartEntry own = ReadAutoStartEntry(place.userFolder);
        // The user's own entry decides even when inert; the system one counts only if the user has
        // none.
        if (own != AutoStartEntry::Missing) {
            return own == AutoStartEntry::Starts;
        }
    }
    return IsAutoStartEnabled(place.systemFolder);
}

// Writing to the user's folder also replaces a hiding entry left by DisableAutoStart, which turns
// auto-start back on.
bool EnableAutoStart(const AutoStartPlace& place, const AutoStartCommand& command) {
    if (place.userFolder.empty()) {
        return EnableAutoStart(place.systemFolder, command);
    }
    const std::string text = AutoStartEntryText(command);
    return !text.empty() && MakeFolderWithParents(place.userFolder) &&
           ReplaceFile(EntryPath(place.userFolder), text, 0644);
}

bool DisableAutoStart(const AutoStartPlace& place) {
    if (place.userFolder.empty()) {
        return DisableAutoStart(place.systemFolder);
    }
    if (!IsAutoStartEnabled(place)) {
        return false;
    }
    // Removing the user's entry here would not be enough, as the system one would then take effect
    // again.
    if (IsAutoStartEnabled(place.systemFolder)) {
        // The system entry stays; the user's hides it for this user.
        return MakeFolderWithParents(place.userFolder) &&
               ReplaceFile(EntryPath(place.userFolder), kHiddenEntryText, 0644);
    }
    // Reached when auto-start is on but not through the system folder, so the user's entry is the
    // one that starts the program.
    return DisableAutoStart(place.userFolder);
}
