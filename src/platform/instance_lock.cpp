/*
 * Lets one process hold a lock file and lets another reach the running program over a Unix socket.
 * The InstanceLock constructor tries for the lock without waiting and settles on one of the three
 * states; RequestActivation connects, sends one request and reads the answer, with one deadline
 * for the connecting and the reading. The lock belongs to the open descriptor and lasts as long as
 * fd_ keeps it; the number written in the file only tells who the holder is.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/errno_text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

// Never negative: poll would take a negative timeout as waiting without end.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The last byte of text stays zero, so strtol finds an end. A file still empty, because its holder
// has the lock but has not written yet, gives 0.
pid_t ReadHolder(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) {
        return 0;
    }
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The file is emptied first, so that no digits of an earlier, longer number stay behind the new
// one.
void WriteHolder(int fd) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
    // Only for the message of a later start: a failure here changes nothing about the lock.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, text, static_cast<size_t>(length), 0);
    }
}

// Each try gets a socket of its own, since one whose connect failed cannot be relied on for
// another; the failed one is closed on return.
UniqueFd ConnectOnce(const sockaddr_un& address) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid() ||
        ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

}  // namespace

std::string InstanceName(std::string_view folder) {
    // FNV-1a: stable across builds and runs, unlike std::hash.
    uint64_t hash = 14695981039346656037ull;
    for (const char c : folder) {
        // Without the cast a byte above 0x7f would be sign-extended where char is signed, and the
        // same folder would get another name there.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    std::string name = "ostavel-";
    // The highest four bits come first and leading zeros are kept: shifts 60 down to 0 make 16
    // digits for any hash.
    for (int shift = 60; shift >= 0; shift -= 4) {
        name += "0123456789abcdef"[(hash >> shift) & 0xf];
    }
    return name;
}

InstanceLock::InstanceLock(const std::string& lockPath) : path_(lockPath) {
    // A holder removes the file before it lets go of the lock, so the file this process opened
    // may be gone by the time it gets the lock: then it is taken anew, on the file now there.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // No O_TRUNC: the file may belong to a running holder, whose number must stay readable. On
        // a further attempt Reset also closes the previous descriptor, and the lock on the removed
        // file goes with it.
        fd_.Reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd_.Valid()) {
            error_ = lockPath + ": " + ErrnoText(errno);
            return;
        }
        if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                state_ = State::HeldByAnother;
                // Read while the descriptor is still open; it is closed just below.
                holder_ = ReadHolder(fd_.Get());
            } else {
                error_ = lockPath + ": " + ErrnoText(errno);
            }
            fd_.Reset();
            return;
        }
        struct stat opened {};
        struct stat named {};
        // Same device and inode: the locked file is the one the path names now. Otherwise another
        // start could make and lock a new file at the path, and both would believe they hold the
        // folder.
        if (::fstat(fd_.Get(), &opened) == 0 && ::stat(lockPath.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            state_ = State::Held;
            WriteHolder(fd_.Get());
            return;
        }
    }
    error_ = lockPath + ": removed again and again while being locked";
    fd_.Reset();
}

InstanceLock::~InstanceLock() {
    // Only the holder removes the file. If a start that found it taken did so, the next one would
    // lock a fresh file beside the running program. fd_ is closed after this body, so the lock is
    // still held during the unlink.
    if (state_ == State::Held) {
        // Before the lock goes with the descriptor (see the constructor).
        ::unlink(path_.c_str());
    }
}

bool RequestActivation(const std::string& socketPath, int timeoutMs) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, as the copy below includes the
    // terminating zero.
    if (socketPath.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    UniqueFd fd = ConnectOnce(address);
    while (!fd.Valid()) {
        // Looked at only after a failed try, so even a timeout of 0 connects once.
        if (MillisecondsLeft(deadline) == 0) {
            return false;
        }
        std::this_thread::sleep_for(kConnectRetry);
        fd = ConnectOnce(address);
    }
    const size_t requestLength = std::strlen(kActivationRequest);
    // MSG_NOSIGNAL turns a peer that has already closed into an error here instead of a SIGPIPE
    // that would end the process.
    if (::send(fd.Get(), kActivationRequest, requestLength, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(requestLength)) {
        return false;
    }
    std::string answer;
    const size_t answerLength = std::strlen(kActivationAnswer);
    // A stream socket may deliver the answer in pieces, such as "o" and then "k\n", so they are
    // gathered until the length is reached.
    while (answer.size() < answerLength) {
        pollfd ready{fd.Get(), POLLIN, 0};
        // The time left is worked out anew on each round, so signals and partial answers do not
        // stretch the deadline.
        const int polled = ::poll(&ready, 1, MillisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return false;
        }
        char buffer[16];
        const ssize_t got = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        answer.append(buffer, static_cast<size_t>(got));
    }
    return answer.compare(0, answerLength, kActivationAnswer) == 0;
}
