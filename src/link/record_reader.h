// The relay server's records as they come in on the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/socket_io.h"
#include "protocol/relay_records.h"

class RelayChannel;

// Takes whole records from a connected socket. One receive takes in as many bytes as have
// arrived (up to a buffer of many records), and the whole records among them are handed out
// before the socket is waited on again: a relay that sends a flood costs a few system calls
// per buffer, not two per record. A record is handed out only once all its bytes arrived.
class RecordReader {
  public:
    // wakeFd, when >= 0, ends a wait when it becomes readable (a stop request).
    explicit RecordReader(int fd, int wakeFd = -1) : fd_(fd), wakeFd_(wakeFd) {}
    // The same on a relay connection, plain or TLS; the channel outlives the reader.
    explicit RecordReader(RelayChannel& channel, int wakeFd = -1)
        : channel_(&channel), wakeFd_(wakeFd) {}

    // The next whole record. timeoutMs < 0 waits without limit; the limit counts from the
    // call. Records already taken in are handed out without waiting, even after a stop
    // request; the wake-up is seen at the next wait.
    ReadStatus Next(RecordBytes& record, int timeoutMs = -1);

  private:
    static constexpr size_t kCapacity = kRecordBytes * 128;

    RelayChannel* channel_ = nullptr;
    int fd_ = -1;
    int wakeFd_;
    std::array<uint8_t, kCapacity> buffer_{};
    size_t start_ = 0;  // first byte not handed out
    size_t end_ = 0;    // one past the last byte taken in
};
