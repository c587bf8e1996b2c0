/*
 * Runs a TLS session over a BIO whose socket calls do not block, and leaves the waiting to
 * WaitForSocket. ReceiveSome and SendAll each try their SSL call under lock_, note which readiness
 * it asks for, release the lock, poll and try again. The lock is there because two threads may not
 * use one SSL object at once; releasing it during the wait lets one thread send while another
 * waits for data. The handshake in RelayTransport::Secure uses the same BIO and wait helpers.
 */
#include "link/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// The descriptor's number lives in the BIO's data; the channel owns the descriptor.
int BioFd(BIO* bio) {
    return *static_cast<const int*>(BIO_get_data(bio));
}

// An interrupted call counts too: the caller then polls and repeats it like any other retry.
bool WouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

int BioWrite(BIO* bio, const char* bytes, int length) {
    // The flags outlive a call, so an old one must go first. A retry flag is what turns a failed
    // send into SSL_ERROR_WANT_WRITE; without it the session would report a broken connection.
    BIO_clear_retry_flags(bio);
    const ssize_t sent =
        ::send(BioFd(bio), bytes, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && WouldBlock()) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(sent);
}

int BioRead(BIO* bio, char* bytes, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(BioFd(bio), bytes, static_cast<size_t>(length), MSG_DONTWAIT);
    if (got < 0 && WouldBlock()) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(got);
}

// OpenSSL flushes during the handshake and takes anything but success as a failure. Nothing is
// buffered here, so success is the true answer; other commands are reported as unsupported.
long BioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised. The
    // descriptor's number follows in NewSocketBio.
    BIO_set_init(bio, 1);
    return 1;
}

int BioDestroy(BIO* bio) {
    // Frees the stored number only and does not close the socket.
    delete static_cast<int*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD* SocketBioMethod() {
    // Built on first use, which C++ makes thread-safe for a local static, and kept for the life of
    // the process, as BIOs refer to it.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostavel relay socket");
        BIO_meth_set_write(made, BioWrite);
        BIO_meth_set_read(made, BioRead);
        BIO_meth_set_ctrl(made, BioControl);
        BIO_meth_set_create(made, BioCreate);
        BIO_meth_set_destroy(made, BioDestroy);
        return made;
    }();
    return method;
}

}  // namespace

BIO* NewSocketBio(int fd) {
    BIO* bio = BIO_new(SocketBioMethod());
    if (bio != nullptr) {
        BIO_set_data(bio, new int(fd));
    }
    return bio;
}

// 0 means that no readiness would help, so callers treat the error as final.
short WaitEventsFor(int error) {
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return POLLIN;
        case SSL_ERROR_WANT_WRITE:
            return POLLOUT;
        default:
            return 0;
    }
}

ReadStatus WaitForSocket(int fd, short events, RelayChannel::Deadline deadline, int wakeFd) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        int waitMs = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, waitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (fds[0].revents & POLLNVAL)) {
            return ReadStatus::Failed;
        }
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) {
            return ReadStatus::Woken;
        }
        // A hang-up or socket error also counts as Complete; the caller's next call on the socket
        // finds out which it is.
        return ready == 0 ? ReadStatus::TimedOut : ReadStatus::Complete;
    }
}

TlsChannel::TlsChannel(UniqueFd fd, SslHandle ssl)
    : RelayChannel(std::move(fd)), ssl_(std::move(ssl)) {}

// Tells the peer that the session ends, unless that was already sent. The descriptor belongs to
// the base class, which is destroyed after this body and after ssl_, so it is still there for the
// attempt.
TlsChannel::~TlsChannel() {
    std::lock_guard guard(lock_);
    if (ssl_ && (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) == 0) {
        SSL_shutdown(ssl_.get());  // one try: the socket does not block
    }
    ERR_clear_error();
}

ReadStatus TlsChannel::ReceiveSome(uint8_t* buffer, size_t room, size_t& got, Deadline deadline,
                                   int wakeFd) {
    // SSL_read takes an int, so one call asks for at most 1 MiB; with more room the caller simply
    // gets less than it offered.
    const int chunk = static_cast<int>(std::min<size_t>(room, 1 << 20));
    for (;;) {
        short events = 0;
        {
            std::lock_guard guard(lock_);
            ERR_clear_error();
            const int read = SSL_read(ssl_.get(), buffer, chunk);
            if (read > 0) {
                got = static_cast<size_t>(read);
                return ReadStatus::Complete;
            }
            const int error = SSL_get_error(ssl_.get(), read);
            if (error == SSL_ERROR_ZERO_RETURN) {
                return ReadStatus::Closed;
            }
            events = WaitEventsFor(error);
            if (events == 0) {
                // Failed goes with an errno for the caller. TLS errors do not set one, so a
                // leftover value is replaced; a real socket error is kept.
                if (error != SSL_ERROR_SYSCALL || errno == 0) {
                    errno = EPROTO;  // a TLS error: the record layer broke
                }
                return ReadStatus::Failed;
            }
        }
        // Data already decrypted is read above; only then is the socket waited on.
        const ReadStatus status = WaitForSocket(Fd(), events, deadline, wakeFd);
        if (status != ReadStatus::Complete) {
            return status;
        }
    }
}

bool TlsChannel::SendAll(const uint8_t* bytes, size_t length, int timeoutMs) {
    const Deadline limit = DeadlineIn(timeoutMs);
    size_t done = 0;
    while (done < length) {
        short events = 0;
        {
            // Held for one SSL_write and released before the wait, so that a receiver gets its
            // turn between parts.
            std::lock_guard guard(lock_);
            ERR_clear_error();
            const int part = static_cast<int>(std::min<size_t>(length - done, 1 << 20));
            const int written = SSL_write(ssl_.get(), bytes + done, part);
            if (written > 0) {
                done += static_cast<size_t>(written);
                continue;
            }
            // A write can also ask for POLLIN, when the session must first read from the peer.
            // done has not moved, so the retry offers the same bytes, as OpenSSL demands.
            events = WaitEventsFor(SSL_get_error(ssl_.get(), written));
            if (events == 0) {
                return false;
            }
        }
        // No wake-up descriptor is passed: a stop request does not cut a message short, only the
        // limit or a failure does.
        if (WaitForSocket(Fd(), events, limit, -1) != ReadStatus::Complete) {
            return false;
        }
    }
    return true;
}
