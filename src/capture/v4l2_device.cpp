/*
 * Wraps a V4L2 node opened non-blocking, paired with an eventfd that ends a wait, and lists the
 * system's video nodes in number order. Open comes first; without it the calls return an error or
 * null, or do nothing. Select watches both descriptors, and Wake makes the eventfd readable.
 * Nothing reads that count back, so Select keeps returning 0 until Close and a new Open.
 */
#include "capture/v4l2_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

SystemV4l2Device::~SystemV4l2Device() {
    Close();
}

int SystemV4l2Device::Open(const std::string& path) {
    Close();
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        return errno;
    }
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        // Saved first, because the close calls inside Close may overwrite errno.
        const int error = errno;
        Close();
        return error;
    }
    return 0;
}

void SystemV4l2Device::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

int SystemV4l2Device::Ioctl(unsigned long request, void* argument) {
    if (fd_ < 0) {
        return EBADF;
    }
    int result;
    // A signal can interrupt the call before it is done; that is no device error, so it is
    // repeated.
    do {
        result = ::ioctl(fd_, request, argument);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
}

void* SystemV4l2Device::Mmap(size_t length, int64_t offset) {
    if (fd_ < 0) {
        return nullptr;
    }
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
    // mmap reports failure as MAP_FAILED, which is not null, so it is translated for callers.
    return address == MAP_FAILED ? nullptr : address;
}

void SystemV4l2Device::Munmap(void* address, size_t length) {
    // Does not ask for an open descriptor, since a mapping outlives the close of its file.
    if (address != nullptr) {
        ::munmap(address, length);
    }
}

int SystemV4l2Device::Select(int timeoutMs) {
    if (fd_ < 0 || wakeFd_ < 0) {
        return -EBADF;
    }
    // poll, not select: a descriptor number past FD_SETSIZE is fine here.
    pollfd watched[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int result = ::poll(watched, 2, timeoutMs);
    if (result < 0) {
        // Unlike in Ioctl, an interrupted wait is not repeated: the caller gets -EINTR.
        return -errno;
    }
    if ((watched[0].revents | watched[1].revents) & POLLNVAL) {
        return -EBADF;
    }
    // An error or hang-up counts as ready, so that the dequeue reports it (an unplugged
    // camera answers ENODEV there).
    if (result == 0 || (watched[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        // A wake wins over a filled buffer when both are ready.
        return 0;
    }
    return 1;
}

void SystemV4l2Device::Wake() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        // The counter only ever grows from zero, so this cannot fill up.
        [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
}

std::vector<std::string> SortVideoNodes(const std::vector<std::string>& names,
                                        const std::string& folder) {
    std::vector<std::pair<unsigned long, std::string>> numbered;
    for (const std::string& name : names) {
        // Drops a bare "video", whose empty digit string would pass the test below, and allows six
        // digits at most, so stoul cannot overflow.
        if (name.size() <= 5 || name.compare(0, 5, "video") != 0 || name.size() > 5 + 6) {
            continue;
        }
        const std::string digits = name.substr(5);
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        numbered.emplace_back(std::stoul(digits), name);
    }
    // Compares numbers first, so video2 comes before video10, which plain text order would
    // reverse.
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::string> paths;
    paths.reserve(numbered.size());
    for (const auto& entry : numbered) {
        paths.push_back(folder + "/" + entry.second);
    }
    return paths;
}

std::vector<std::string> ListVideoNodes() {
    std::vector<std::string> names;
    // If the folder cannot be opened the pointer is null, closedir is not called and the list
    // comes back empty.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("/dev"), &::closedir);
    if (folder) {
        while (const dirent* entry = ::readdir(folder.get())) {
            names.emplace_back(entry->d_name);
        }
    }
    return SortVideoNodes(names, "/dev");
}
