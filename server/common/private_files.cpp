/*
 * Creates folders and writes and reads files through POSIX calls, so that modes and open flags are
 * set in the creating call itself. Failures in writing come back as errno values, those in reading
 * as false.
 */
#include "common/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int CreatePrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path built;
    // "/a/b" is built as "/", "/a", "/a/b"; parts that exist keep their mode.
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    struct stat info {};
    // mkdir also gives EEXIST for a plain file, so the type of the final path is checked here.
    if (::stat(folder.c_str(), &info) != 0) {
        return errno;
    }
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

int WritePrivateFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        // write may take fewer bytes than offered; the loop goes on from there.
        done += static_cast<size_t>(written);
    }
    // close can report a late write error; an earlier error is kept.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // Reached only when this call created the file, so the unlink can't hit one that existed
    // before.
    if (error != 0) {
        ::unlink(path.c_str());
    }
    return error;
}

bool ReadWholeFile(const std::filesystem::path& path, size_t maxBytes,
                   std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    bytes.clear();
    uint8_t buffer[8192];
    bool sound = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            sound = got == 0;
            break;
        }
        // Tested before appending, so bytes never grows past maxBytes; a file of exactly maxBytes
        // passes.
        if (bytes.size() + static_cast<size_t>(got) > maxBytes) {
            sound = false;
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return sound;
}
