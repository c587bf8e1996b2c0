/*
 * Walks alarms/<CID>/<date>/ and deletes the picture files whose relative path the alarm store
 * does not list for that camera. The name tests decide what may be touched at all: a folder or
 * file that does not look like the store's own is passed over. Folders are then removed from the
 * inside out. A file or folder that cannot be read or deleted does not stop the sweep of the
 * others.
 */
#include "store/picture_sweep.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string_view>
#include <system_error>

#include "common/log_text.h"
#include "platform/errno_text.h"

namespace fs = std::filesystem;

namespace {

constexpr char kArea[] = "alarms";

bool AllDigits(std::string_view text) {
    // The empty text is refused explicitly, since all_of is true for it.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 2025-01-31
bool IsDateName(std::string_view name) {
    // Checks the form only: 2025-99-99 passes too.
    return name.size() == 10 && AllDigits(name.substr(0, 4)) && name[4] == '-' &&
           AllDigits(name.substr(5, 2)) && name[7] == '-' && AllDigits(name.substr(8, 2));
}

// A CID: 1 to 2147483647.
bool IsCameraName(const std::string& name) {
    // The length is tested before stoll, which throws on numbers too long for it. 2147483648 has
    // ten digits and fails only at the last test; 0 and 007 fail at the leading zero.
    return AllDigits(name) && name.size() <= 10 && name.front() != '0' &&
           std::stoll(name) <= INT32_MAX;
}

// The real folders in folder (never a link) whose names pass.
template <typename Test>
std::vector<fs::path> FoldersIn(const fs::path& folder, Test passes) {
    std::vector<fs::path> found;
    std::error_code error;
    // A folder that is missing or cannot be read gives an empty list, and an error midway ends the
    // walk with what was found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->symlink_status(error).type() == fs::file_type::directory &&
            passes(it->path().filename().string())) {
            found.push_back(it->path());
        }
    }
    return found;
}

}  // namespace

bool IsAlarmPictureName(const std::string& name) {
    std::string_view rest = name;
    if (rest.size() < 6 || !AllDigits(rest.substr(0, 6))) {
        return false;
    }
    rest.remove_prefix(6);
    if (!rest.empty() && rest.front() == '_') {
        // For 235959_2-after.jpg the rest is _2-after.jpg here: the dash is at 2, the digits
        // between are 2, and -after.jpg is left for the comparison below.
        const size_t dash = rest.find('-');
        if (dash == std::string_view::npos || !AllDigits(rest.substr(1, dash - 1))) {
            return false;
        }
        rest.remove_prefix(dash);
    }
    // The whole rest must match, so a name with anything after .jpg is not a picture name.
    return rest == "-before.jpg" || rest == "-after.jpg" || rest == "-before-full.jpg" ||
           rest == "-after-full.jpg";
}

int RemoveUnnamedPictures(AlarmStore& store, const fs::path& dataDir) {
    int removed = 0;
    for (const fs::path& cameraFolder : FoldersIn(dataDir / "alarms", IsCameraName)) {
        const auto cid = static_cast<int32_t>(std::stoll(cameraFolder.filename().string()));
        const std::set<std::string> named = store.FilesOf(cid);
        // rmdir refuses a folder that still holds something, so the calls after these loops take
        // away only empty ones.
        for (const fs::path& dateFolder : FoldersIn(cameraFolder, IsDateName)) {
            std::error_code error;
            for (fs::directory_iterator it(dateFolder, error), end; !error && it != end;
                 it.increment(error)) {
                const std::string name = it->path().filename().string();
                // Built to be spelled like the store's entries, for example
                // alarms/7/2025-01-31/235959-before.jpg. The comparison is by text, so another
                // spelling would make a named picture look unnamed and delete it.
                const fs::path relative =
                    fs::path("alarms") / cameraFolder.filename() / dateFolder.filename() / name;
                // symlink_status looks at the entry itself, so a link is skipped whatever it
                // points to.
                if (it->symlink_status(error).type() != fs::file_type::regular ||
                    !IsAlarmPictureName(name) || named.count(relative.string()) > 0) {
                    continue;
                }
                if (::unlink(it->path().c_str()) == 0) {
                    ++removed;
                } else {
                    Log(LogLevel::Warning, kArea, "cannot remove %s: %s", it->path().c_str(),
                        ErrnoText(errno).c_str());
                }
            }
            ::rmdir(dateFolder.c_str());  // when it is empty now
        }
        ::rmdir(cameraFolder.c_str());
    }
    if (removed > 0) {
        Log(LogLevel::Warning, kArea,
            "removed %d picture file(s) under %s that no alarm names (left by an upload that "
            "never finished)",
            removed, (dataDir / "alarms").c_str());
    }
    return removed;
}
