#include "platform/program_folder.h"

#include <unistd.h>

#include <climits>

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
