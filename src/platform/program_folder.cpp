#include "platform/program_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/log.h"

namespace {

bool IsAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

std::string WithSeparator(std::string folder) {
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

}  // namespace

std::string ProgramFilePath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return {};
    }
    return std::string(path, static_cast<size_t>(length));
}

std::string ProgramDirectory() {
    std::string path = ProgramFilePath();
    size_t separator = path.rfind('/');
    if (separator == std::string::npos) {
        return {};
    }
    return path.substr(0, separator + 1);
}

std::string RecordBaseFolderFor(const std::string& programDirectory, bool mayWriteProgramDirectory,
                                const char* xdgDataHome, const char* home) {
    if (mayWriteProgramDirectory && !programDirectory.empty()) {
        return WithSeparator(programDirectory);
    }
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (IsAbsolute(xdgDataHome)) {
        return WithSeparator(xdgDataHome) + "ostavel/";
    }
    if (IsAbsolute(home)) {
        return WithSeparator(home) + ".local/share/ostavel/";
    }
    return WithSeparator(programDirectory);
}

std::string RecordBaseFolder() {
    const std::string programDirectory = ProgramDirectory();
    const bool mayWrite = !programDirectory.empty() &&
                          faccessat(AT_FDCWD, programDirectory.c_str(), W_OK, AT_EACCESS) == 0;
    std::string folder = RecordBaseFolderFor(programDirectory, mayWrite,
                                             std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    if (folder == WithSeparator(programDirectory)) {
        return folder;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    const bool made = fs::create_directories(folder, error);
    if (made) {
        // Pictures of the home: for this user's eyes only.
        fs::permissions(folder, fs::perms::owner_all, error);
    }
    if (error) {
        Log(LogLevel::Warning, "alarm", "cannot make %s for the alarm pictures: %s", folder.c_str(),
            error.message().c_str());
    } else {
        Log(LogLevel::Info, "alarm", "%s is not writable: alarm pictures go to %srecord/",
            programDirectory.c_str(), folder.c_str());
    }
    return folder;
}
