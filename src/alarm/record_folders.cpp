#include "alarm/record_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace {

bool AllDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number written by %d: digits, no leading zero unless it is 0 itself.
std::optional<int> PlainNumber(const std::string& text) {
    if (!AllDigits(text) || text.size() > 4 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    return std::stoi(text);
}

bool InRange(std::optional<int> value, int low, int high) {
    return value && *value >= low && *value <= high;
}

// Two numbers written one after the other: some split of the digits gives both in range.
bool Joined(const std::string& digits, int lowA, int highA, int lowB, int highB) {
    for (size_t cut = 1; cut < digits.size(); ++cut) {
        if (InRange(PlainNumber(digits.substr(0, cut)), lowA, highA) &&
            InRange(PlainNumber(digits.substr(cut)), lowB, highB)) {
            return true;
        }
    }
    return false;
}

struct DirCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A folder opened without following a link at its own name. A trailing '/' would make the
// system follow one, so it is dropped.
DirHandle OpenFolder(int at, std::string name, int& fd) {
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    DirHandle folder(::fdopendir(fd));
    if (!folder) {
        ::close(fd);
        fd = -1;
    }
    return folder;
}

uint64_t DiskBytes(const struct stat& status) {
    return static_cast<uint64_t>(status.st_blocks) * 512u;
}

// The folder in an alarm folder with its pictures at the full size.
constexpr char kFullFolderName[] = "full";

// The picture files directly in folder (fd its descriptor): names and what each takes.
std::vector<std::pair<std::string, uint64_t>> PicturesIn(DIR* folder, int fd) {
    std::vector<std::pair<std::string, uint64_t>> pictures;
    while (const dirent* entry = ::readdir(folder)) {
        struct stat status {};
        if (IsAlarmPictureName(entry->d_name) &&
            ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode)) {
            pictures.emplace_back(entry->d_name, DiskBytes(status));
        }
    }
    return pictures;
}

uint64_t Sum(const std::vector<std::pair<std::string, uint64_t>>& pictures) {
    uint64_t bytes = 0;
    for (const auto& picture : pictures) {
        bytes += picture.second;
    }
    return bytes;
}

// Removes the picture files directly in folder (fd its descriptor); returns the space freed.
uint64_t RemovePicturesIn(DIR* folder, int fd) {
    uint64_t freed = 0;
    for (const auto& [picture, bytes] : PicturesIn(folder, fd)) {
        if (::unlinkat(fd, picture.c_str(), 0) == 0) {
            freed += bytes;
        }
    }
    return freed;
}

// What the pictures in an alarm folder take on the disk, those in its full/ too.
uint64_t PictureBytes(int rootFd, const std::string& name) {
    int fd = -1;
    DirHandle folder = OpenFolder(rootFd, name, fd);
    if (!folder) {
        return 0;
    }
    uint64_t bytes = Sum(PicturesIn(folder.get(), fd));
    int fullFd = -1;
    if (DirHandle full = OpenFolder(fd, kFullFolderName, fullFd)) {
        bytes += Sum(PicturesIn(full.get(), fullFd));
    }
    return bytes;
}

}  // namespace

bool IsAlarmFolderName(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = name.find('_'); at != std::string::npos; at = name.find('_', start)) {
        parts.push_back(name.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(name.substr(start));
    // A second alarm of the same name got _2, the next _3 ...
    if (parts.size() == 5 && !InRange(PlainNumber(parts[4]), 2, 9999)) {
        return false;
    }
    if ((parts.size() != 4 && parts.size() != 5) || parts[0].size() != 4 ||
        !InRange(PlainNumber(parts[0]), 1000, 9999)) {
        return false;
    }
    return Joined(parts[1], 1, 12, 1, 31) && Joined(parts[2], 0, 23, 0, 59) &&
           InRange(PlainNumber(parts[3]), 0, 60);
}

bool IsAlarmPictureName(const std::string& name) {
    if (name == "101.jpg" || name == "102.jpg") {
        return true;
    }
    return name.size() == 6 && AllDigits(name.substr(0, 2)) && name.compare(2, 4, ".jpg") == 0;
}

std::vector<AlarmFolder> ListAlarmFolders(const std::string& recordRoot) {
    std::vector<AlarmFolder> found;
    int rootFd = -1;
    DirHandle root = OpenFolder(AT_FDCWD, recordRoot, rootFd);
    if (!root) {
        return found;
    }
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(root.get())) {
        const std::string name = entry->d_name;
        struct stat status {};
        if (!IsAlarmFolderName(name) ||
            ::fstatat(rootFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(status.st_mode) || status.st_uid != me) {
            continue;
        }
        auto nanoseconds = [](const struct stat& of) {
            return static_cast<int64_t>(of.st_mtim.tv_sec) * 1000000000 + of.st_mtim.tv_nsec;
        };
        int64_t modifiedNs = nanoseconds(status);
        // Pictures written into full/ change that folder's time, not the alarm folder's.
        struct stat full {};
        if (::fstatat(rootFd, (name + '/' + kFullFolderName).c_str(), &full, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            S_ISDIR(full.st_mode)) {
            modifiedNs = std::max(modifiedNs, nanoseconds(full));
        }
        found.push_back({name, modifiedNs});
    }
    std::sort(found.begin(), found.end(), [](const AlarmFolder& a, const AlarmFolder& b) {
        return std::tie(a.modifiedNs, a.name) < std::tie(b.modifiedNs, b.name);
    });
    return found;
}

uint64_t AlarmFolderBytes(const std::string& recordRoot, const std::string& name) {
    int rootFd = -1;
    DirHandle root = OpenFolder(AT_FDCWD, recordRoot, rootFd);
    return root ? PictureBytes(rootFd, name) : 0;
}

uint64_t RemoveAlarmFolder(const std::string& recordRoot, const std::string& name) {
    if (!IsAlarmFolderName(name)) {
        return 0;
    }
    int rootFd = -1;
    DirHandle root = OpenFolder(AT_FDCWD, recordRoot, rootFd);
    if (!root) {
        return 0;
    }
    int fd = -1;
    DirHandle folder = OpenFolder(rootFd, name, fd);
    if (!folder) {
        return 0;
    }
    uint64_t freed = 0;
    int fullFd = -1;
    if (DirHandle full = OpenFolder(fd, kFullFolderName, fullFd)) {
        freed += RemovePicturesIn(full.get(), fullFd);
    }
    // Each removal fails, and keeps the folder, when something of the user's is left in it.
    ::unlinkat(fd, kFullFolderName, AT_REMOVEDIR);
    freed += RemovePicturesIn(folder.get(), fd);
    folder.reset();
    ::unlinkat(rootFd, name.c_str(), AT_REMOVEDIR);
    return freed;
}
