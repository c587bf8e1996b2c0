/*
 * Splits a socket's byte stream into records of kRecordBytes each. One recv() may bring several
 * records or only part of one; the bytes between start_ and end_ wait there for later calls. A
 * timeout, a wake or a failure leaves those bytes in place, so the next call carries on with the
 * same part record.
 */
#include "relay/record_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

ReadStatus RecordReader::Next(RecordBytes& record, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // A whole record already in the buffer is returned without a poll, so neither wakeFd_ nor the
    // time limit is looked at for it.
    while (end_ - start_ < kRecordBytes) {
        // The part record moves to the front, so that the rest of the buffer takes new bytes.
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        int waitMs = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadStatus::Failed;
        }
        if (wakeFd_ >= 0 && (fds[1].revents & POLLIN)) {
            return ReadStatus::Woken;
        }
        if (ready == 0) {
            return ReadStatus::TimedOut;
        }
        if (fds[0].revents & POLLNVAL) {
            return ReadStatus::Failed;
        }
        // The free room must not be zero, since recv() would then return 0 and pass for a closed
        // connection.
        const ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
        if (got == 0) {
            return ReadStatus::Closed;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return ReadStatus::Failed;
        }
        end_ += static_cast<size_t>(got);
    }
    std::memcpy(record.data(), buffer_.data() + start_, kRecordBytes);
    start_ += kRecordBytes;
    return ReadStatus::Complete;
}
