/*
 * Finds the folder of the running program and decides whether records are kept beside it or in the
 * user's data folder. RecordBaseFolder gathers the facts from the process (program path, write
 * access, environment, user database) and RecordBaseFolderFor chooses from its arguments alone, so
 * the choice can be tried without touching the system. A folder other than the program's own is
 * then created if it is missing.
 */
#include "platform/program_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/log.h"

namespace {

bool IsAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// An empty folder stays empty: a '/' added to it would turn "unknown" into the root folder.
std::string WithSeparator(std::string folder) {
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

}  // namespace

std::string ProgramFilePath() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is made from the returned length.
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
    // The separator is kept: "/opt/x/program" gives "/opt/x/".
    return path.substr(0, separator + 1);
}

bool IsInstalledProgramFolder(const std::string& programDirectory,
                              const std::string& installPrefix) {
    if (programDirectory.empty()) {
        return false;
    }
    namespace fs = std::filesystem;
    // Both sides are normalised and end in '/', so "/usr//bin" and "/usr/bin/" compare equal. This
    // works on the text alone and does not resolve symbolic links.
    const fs::path folder = fs::path(WithSeparator(programDirectory)).lexically_normal();
    for (const std::string& prefix :
         {std::string("/usr"), std::string("/usr/local"), std::string("/"), installPrefix}) {
        // Passes over an empty or relative installPrefix, which names no fixed folder.
        if (!IsAbsolute(prefix.c_str())) {
            continue;
        }
        for (const char* bin : {"bin/", "sbin/", "games/"}) {
            if ((fs::path(WithSeparator(prefix)) / bin).lexically_normal() == folder) {
                return true;
            }
        }
    }
    return false;
}

std::string RecordBaseFolderFor(const std::string& programDirectory, bool keepBesideProgram,
                                const char* xdgDataHome, const char* home) {
    if (keepBesideProgram && !programDirectory.empty()) {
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
    // An installed program keeps its data where the user's data is, also where it could
    // write beside itself (root in /usr/bin): nothing of it is left in the system's folders.
    const bool installed = IsInstalledProgramFolder(programDirectory, OSTAVEL_INSTALL_PREFIX);
    // AT_EACCESS asks for the effective user's rights, which are the ones that count when files
    // are made; the default would check the real user's.
    const bool mayWrite = !programDirectory.empty() &&
                          faccessat(AT_FDCWD, programDirectory.c_str(), W_OK, AT_EACCESS) == 0;
    const char* home = std::getenv("HOME");
    // getpwuid_r: other threads may look up users meanwhile.
    std::vector<char> userBuffer;
    // An empty HOME counts as unset. pw_dir points into userBuffer, which is therefore declared
    // outside this block and must live until the folder has been chosen below.
    if (home == nullptr || *home == '\0') {
        const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
        userBuffer.resize(suggested > 0 ? static_cast<size_t>(suggested) : size_t{16384});
        passwd user{};
        passwd* found = nullptr;
        home = getpwuid_r(geteuid(), &user, userBuffer.data(), userBuffer.size(), &found) == 0 &&
                       found != nullptr
                   ? found->pw_dir
                   : nullptr;
    }
    std::string folder = RecordBaseFolderFor(programDirectory, mayWrite && !installed,
                                             std::getenv("XDG_DATA_HOME"), home);
    // The program's own folder needs no making; two empty strings, when nothing is known, end here
    // as well.
    if (folder == WithSeparator(programDirectory)) {
        return folder;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    // False without an error when the folder was already there, so the permissions of an existing
    // folder are left as the user set them.
    const bool made = fs::create_directories(folder, error);
    if (made) {
        // Pictures of the home: for this user's eyes only.
        fs::permissions(folder, fs::perms::owner_all, error);
    }
    if (error) {
        Log(LogLevel::Warning, "alarm", "cannot make %s for the alarm pictures: %s", folder.c_str(),
            error.message().c_str());
    } else {
        Log(LogLevel::Info, "alarm", "%s is %s: alarm pictures go to %srecord/",
            programDirectory.c_str(), installed ? "where programs are installed" : "not writable",
            folder.c_str());
    }
    return folder;
}
