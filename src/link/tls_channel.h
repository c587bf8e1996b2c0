// The relay connection inside TLS (OpenSSL): the same records, encrypted. Reads and writes may
// come from two threads; the SSL object is used by one of them at a time, and neither holds it
// while it waits for the socket.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>

#include "link/relay_channel.h"

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslHandle = std::unique_ptr<SSL, SslDeleter>;

class TlsChannel : public RelayChannel {
  public:
    // ssl has finished its handshake on fd.
    TlsChannel(UniqueFd fd, SslHandle ssl);
    // Says goodbye (close_notify) when the connection still takes it, without waiting.
    ~TlsChannel() override;

    ReadStatus ReceiveSome(uint8_t* buffer, size_t room, size_t& got, Deadline deadline,
                           int wakeFd) override;
    bool SendAll(const uint8_t* bytes, size_t length, int timeoutMs) override;

  private:
    std::mutex lock_;  // the SSL object; never held during a wait
    SslHandle ssl_;
};

// A BIO on fd that never raises SIGPIPE and never blocks: what OpenSSL reads and writes
// through for the relay's connections.
BIO* NewSocketBio(int fd);

// What poll should wait for after an SSL call answered `error` (SSL_get_error): POLLIN,
// POLLOUT, or 0 when the call failed for good.
short WaitEventsFor(int error);

// Waits for events on fd until the deadline or until wakeFd is readable.
ReadStatus WaitForSocket(int fd, short events, RelayChannel::Deadline deadline, int wakeFd);
