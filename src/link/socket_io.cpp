/*
 * Moves bytes over a socket with non-blocking calls and does its waiting in poll, where a time
 * limit can end it. The read functions all go through ReceiveSome, which ReceiverOf wraps as a
 * callable for the header's loops; these repeat it until the wanted length is there. A deadline is
 * fixed once per call on the steady clock, so bytes that trickle in do not extend it.
 */
#include "link/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

// room must be above 0: recv into no space also returns 0, which would be taken for a closed
// connection.
ReadStatus ReceiveSome(int fd, uint8_t* buffer, size_t room, size_t& got,
                       std::optional<std::chrono::steady_clock::time_point> deadline, int wakeFd) {
    using Clock = std::chrono::steady_clock;
    while (true) {
        int waitMs = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // A passed deadline becomes 0, a poll that looks once and returns; a negative value
            // would make poll wait forever.
            waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadStatus::Failed;
        }
        // Tested before the data, so a stop request wins when both are ready; the unread bytes
        // stay in the socket.
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) {
            return ReadStatus::Woken;
        }
        if (ready == 0) {
            return ReadStatus::TimedOut;
        }
        if (fds[0].revents & POLLNVAL) {
            return ReadStatus::Failed;
        }
        // A hang-up or socket error also gets here, and recv tells which it is. MSG_DONTWAIT sends
        // a false readiness back to poll instead of blocking past the deadline.
        const ssize_t received = ::recv(fd, buffer, room, MSG_DONTWAIT);
        if (received == 0) {
            return ReadStatus::Closed;
        }
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return ReadStatus::Failed;
        }
        got = static_cast<size_t>(received);
        return ReadStatus::Complete;
    }
}

std::optional<std::chrono::steady_clock::time_point> DeadlineIn(int timeoutMs) {
    if (timeoutMs < 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

namespace {

// ReceiveSome on fd, for ReadExactlyBy.
auto ReceiverOf(int fd, int wakeFd) {
    // Captures by value, because the callable outlives this function's parameters.
    return [fd, wakeFd](uint8_t* buffer, size_t room, size_t& got,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
        return ReceiveSome(fd, buffer, room, got, deadline, wakeFd);
    };
}

}  // namespace

ReadStatus ReadExactly(int fd, uint8_t* buffer, size_t length, int timeoutMs, int wakeFd) {
    return ReadExactlyBy(ReceiverOf(fd, wakeFd), buffer, length, timeoutMs);
}

ReadStatus ReadRecord(int fd, RecordBytes& record, int timeoutMs, int wakeFd) {
    return ReadExactly(fd, record.data(), record.size(), timeoutMs, wakeFd);
}

ReadStatus ReadReplyWord(int fd, int32_t& word, int timeoutMs, int wakeFd) {
    return ReadReplyWordBy(ReceiverOf(fd, wakeFd), word, timeoutMs);
}

// After false, part of the message may already be out, so the same message cannot simply be sent
// again on this connection.
bool SendAll(int fd, const uint8_t* bytes, size_t length, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // Consulted only when timeoutMs >= 0; a negative value is raised to 0 just to keep the sum
    // harmless.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    size_t done = 0;
    while (done < length) {
        // Sending comes before any wait, so even a limit of 0 puts out what the socket's buffer
        // takes at once.
        ssize_t sent = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        int waitMs = -1;
        if (timeoutMs >= 0) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return false;
            }
            // Rounded up, so that the last wait does not turn into a busy loop.
            waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, waitMs) < 0 && errno != EINTR) {
            return false;
        }
        if (writable.revents & POLLNVAL) {
            return false;
        }
        // Ready, timed out or in error: the next send tells which.
    }
    return true;
}
