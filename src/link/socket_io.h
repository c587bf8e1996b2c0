// Reading and writing whole records on a connected socket, with time limits and a wake-up
// descriptor for stop requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/relay_records.h"

enum class ReadStatus {
    Complete,  // every byte arrived
    Closed,    // the peer ended the connection first
    Failed,    // the connection broke
    TimedOut,  // nothing more within the time limit
    Woken,     // wakeFd became readable (a stop request)
};

// The time limit of a call: none for timeoutMs < 0, else timeoutMs from now.
std::optional<std::chrono::steady_clock::time_point> DeadlineIn(int timeoutMs);
// Waits (until the deadline, when there is one) for bytes on fd and takes in what has arrived,
// up to `room` bytes: Complete with got > 0, or why nothing came. wakeFd, when >= 0, ends the
// wait when it becomes readable.
ReadStatus ReceiveSome(int fd, uint8_t* buffer, size_t room, size_t& got,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       int wakeFd = -1);
// Calls receive(buffer, room, got, deadline), a ReceiveSome, until exactly `length` bytes have
// arrived, or says why they did not; the limit (none for timeoutMs < 0) counts from the call.
template <typename Receive>
ReadStatus ReadExactlyBy(Receive&& receive, uint8_t* buffer, size_t length, int timeoutMs) {
    const auto deadline = DeadlineIn(timeoutMs);
    size_t done = 0;
    while (done < length) {
        size_t got = 0;
        const ReadStatus status = receive(buffer + done, length - done, got, deadline);
        if (status != ReadStatus::Complete) {
            return status;
        }
        done += got;
    }
    return ReadStatus::Complete;
}
// The same for one reply word.
template <typename Receive>
ReadStatus ReadReplyWordBy(Receive&& receive, int32_t& word, int timeoutMs) {
    uint8_t bytes[kReplyWordBytes];
    const ReadStatus status = ReadExactlyBy(receive, bytes, sizeof bytes, timeoutMs);
    if (status == ReadStatus::Complete) {
        word = GetInt32(bytes);
    }
    return status;
}

// Waits until exactly `length` bytes have arrived on fd. timeoutMs < 0 waits without limit
// (the limit counts from the call); wakeFd, when >= 0, ends the wait when it becomes readable.
ReadStatus ReadExactly(int fd, uint8_t* buffer, size_t length, int timeoutMs = -1, int wakeFd = -1);
ReadStatus ReadRecord(int fd, RecordBytes& record, int timeoutMs = -1, int wakeFd = -1);
ReadStatus ReadReplyWord(int fd, int32_t& word, int timeoutMs = -1, int wakeFd = -1);
// Writes every byte (retrying short writes); false when the connection failed or, with
// timeoutMs >= 0, when the whole message was not out within timeoutMs of the call: a peer
// that reads a few bytes now and then cannot hold the caller longer. Works on blocking and
// non-blocking sockets alike. Never raises SIGPIPE.
bool SendAll(int fd, const uint8_t* bytes, size_t length, int timeoutMs = -1);
