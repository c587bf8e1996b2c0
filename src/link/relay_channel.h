// One connection to the relay server as the link uses it: bytes in and out with time limits
// and a wake-up descriptor, over plain TCP or inside TLS. The records on it are the same.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/socket_io.h"
#include "platform/file_handle.h"

class RelayChannel {
  public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    virtual ~RelayChannel() = default;
    RelayChannel(const RelayChannel&) = delete;
    RelayChannel& operator=(const RelayChannel&) = delete;

    // Waits (until the deadline, when there is one) for bytes and takes in what has arrived,
    // up to `room` bytes: Complete with got > 0, or why nothing came. wakeFd, when >= 0, ends
    // the wait when it becomes readable. One thread at a time.
    virtual ReadStatus ReceiveSome(uint8_t* buffer, size_t room, size_t& got, Deadline deadline,
                                   int wakeFd) = 0;
    // Writes every byte; false when the connection failed or, with timeoutMs >= 0, when the
    // whole message was not out within timeoutMs of the call. One thread at a time, which
    // may be another than the receiving one.
    virtual bool SendAll(const uint8_t* bytes, size_t length, int timeoutMs) = 0;

    // Any thread: both directions shut down, so every wait on the connection ends. The
    // descriptor stays open until the channel goes.
    void ShutDown();
    int Fd() const { return fd_.Get(); }

  protected:
    explicit RelayChannel(UniqueFd fd) : fd_(std::move(fd)) {}

  private:
    UniqueFd fd_;
};

// A plain TCP connection.
class PlainChannel : public RelayChannel {
  public:
    explicit PlainChannel(UniqueFd fd) : RelayChannel(std::move(fd)) {}
    ReadStatus ReceiveSome(uint8_t* buffer, size_t room, size_t& got, Deadline deadline,
                           int wakeFd) override;
    bool SendAll(const uint8_t* bytes, size_t length, int timeoutMs) override;
};

// Exactly `length` bytes, or why not; timeoutMs < 0 waits without limit (the limit counts from
// the call).
ReadStatus ReadExactly(RelayChannel& channel, uint8_t* buffer, size_t length, int timeoutMs,
                       int wakeFd);
ReadStatus ReadReplyWord(RelayChannel& channel, int32_t& word, int timeoutMs, int wakeFd);
