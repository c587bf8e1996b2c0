/*
 * Opens a relay connection in up to two stages: a non-blocking TCP connect, then, when TLS is in
 * use, a handshake and certificate check on the same descriptor. The constructor prepares the TLS
 * context once and keeps any problem as text, which Connect reports before it opens a socket. Each
 * Connect call makes its own descriptor and session, so calls share only what the constructor
 * prepared. On success the descriptor moves into a channel; a failure returns no channel, only its
 * kind and a reason.
 */
#include "link/relay_transport.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "link/tls_channel.h"
#include "platform/errno_text.h"
#include "platform/run_options.h"

namespace {

// Takes the oldest error queued on this thread and drops the others, so that a later call cannot
// report a stale one. The fallback is used when the queue is empty.
std::string OpenSslError(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    // "error:0A00010B:SSL routines::wrong version number": the reason is what a reader needs.
    const char* reason = std::strrchr(text, ':');
    // For the sample above, the last colon stands before "wrong version number", and only what
    // follows it is returned. A text with no colon, or with nothing after the last one, is
    // returned whole.
    return reason != nullptr && reason[1] != '\0' ? reason + 1 : text;
}

// Only the yes or no matters; the parsed values are dropped. Secure uses it to leave out the
// server name and to match the certificate's IP entries instead of its DNS names.
bool IsAddressLiteral(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A non-blocking TCP connection to address:port, or why none came.
ConnectResult ConnectTcp(const in_addr& address, int port, int timeoutMs, int wakeFd,
                         UniqueFd& fd) {
    ConnectResult result;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Non-blocking from the start, so that connect returns at once and the wait below can be ended
    // by the time limit or by wakeFd.
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        result.failure = ConnectFailure::Unreachable;
        result.why = std::string("no socket: ") + ErrnoText(errno);
        return result;
    }
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        return result;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
    if (errno != EINPROGRESS) {
        result.failure = ConnectFailure::Unreachable;
        result.why = ErrnoText(errno);
        return result;
    }
    const ReadStatus waited = WaitForSocket(fd.Get(), POLLOUT, DeadlineIn(timeoutMs), wakeFd);
    if (waited == ReadStatus::Woken) {
        result.failure = ConnectFailure::Stopped;
        result.why = "stopped";
        return result;
    }
    if (waited == ReadStatus::TimedOut) {
        result.failure = ConnectFailure::Unreachable;
        result.why = "no connection within " + std::to_string(timeoutMs) + " ms";
        return result;
    }
    int error = 0;
    socklen_t errorLength = sizeof error;
    // Writability only says that the attempt is over, not that it succeeded: a refused connection
    // is writable too. SO_ERROR holds the outcome; errno is used when the wait or getsockopt
    // itself failed and left error at 0.
    if (waited != ReadStatus::Complete ||
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0) {
        result.failure = ConnectFailure::Unreachable;
        result.why = ErrnoText(error != 0 ? error : errno);
    }
    return result;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct RelayTransport::Context {
    struct Deleter {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    std::unique_ptr<SSL_CTX, Deleter> ssl;
};

// The bytes 0x0A 0xFF become "0A:FF": the high half of a byte comes first, and a colon precedes
// each byte but the first. 32 bytes give 64 digits and 31 colons, 95 characters.
std::string FingerprintText(const std::array<uint8_t, 32>& fingerprint) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : fingerprint) {
        if (!text.empty()) {
            text += ':';
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

// A fingerprint turns TLS on even when settings.tls is false.
RelayTransport::RelayTransport(const RelayTransportSettings& settings)
    : usesTls_(settings.tls || !settings.fingerprint.empty()) {
    if (!usesTls_) {
        return;
    }
    if (!settings.fingerprint.empty()) {
        fingerprint_ = ParseCertificateFingerprint(settings.fingerprint);
        // context_ stays null on this path. Secure dereferences it unchecked, so Connect has to
        // test settingsError_ first.
        if (!fingerprint_) {
            settingsError_ =
                "the relay fingerprint is no SHA-256 fingerprint (64 hex digits, colons optional)";
            return;
        }
    }
    context_ = std::make_unique<Context>();
    context_->ssl.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ssl = context_->ssl.get();
    if (ssl == nullptr || SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION) != 1) {
        settingsError_ = "no TLS: " + OpenSslError("the TLS library failed");
        return;
    }
    // The records end themselves, so a connection cut without TLS's goodbye is only a drop.
    SSL_CTX_set_options(ssl, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let SSL_write report the part already taken, which TlsChannel::SendAll adds
    // up. The second mode lets a retry pass the same bytes from another address, which OpenSSL
    // otherwise rejects.
    SSL_CTX_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With a fingerprint the trust store plays no part, so it is not loaded.
    if (!fingerprint_ && SSL_CTX_set_default_verify_paths(ssl) != 1) {
        settingsError_ =
            "the system's trust store cannot be read: " + OpenSslError("no certificates");
    }
}

// Defaulted here and not in the header, because unique_ptr can delete Context only where the type
// is complete.
RelayTransport::~RelayTransport() = default;

ConnectResult RelayTransport::Connect(const in_addr& address, int port, const std::string& hostName,
                                      int timeoutMs, int wakeFd) const {
    if (!settingsError_.empty()) {
        return {nullptr, ConnectFailure::Settings, settingsError_};
    }
    UniqueFd fd;
    // The TCP stage and the handshake each get the full timeoutMs: with 5000, a call can wait
    // close to 10 seconds in all.
    ConnectResult result = ConnectTcp(address, port, timeoutMs, wakeFd, fd);
    if (result.failure != ConnectFailure::None) {
        return result;
    }
    if (usesTls_) {
        return Secure(std::move(fd), hostName, timeoutMs, wakeFd);
    }
    result.channel = std::make_unique<PlainChannel>(std::move(fd));
    return result;
}

// Owns fd from here on. The session's BIO, server name and verify settings must be in place before
// the first SSL_connect, and the channel is made only after every check has passed.
ConnectResult RelayTransport::Secure(UniqueFd fd, const std::string& hostName, int timeoutMs,
                                     int wakeFd) const {
    ConnectResult result;
    // SSL_get_error looks at this thread's error queue, so a leftover from earlier work could
    // distort the handshake's result.
    ERR_clear_error();
    SslHandle ssl(SSL_new(context_->ssl.get()));
    BIO* bio = ssl ? NewSocketBio(fd.Get()) : nullptr;
    if (bio == nullptr) {
        result.failure = ConnectFailure::Handshake;
        result.why = "no TLS session: " + OpenSslError("out of memory");
        return result;
    }
    // The session now owns the BIO; passing it for both directions uses up one reference. The BIO
    // knows the descriptor only by number, so fd must outlive the session's use of it.
    SSL_set_bio(ssl.get(), bio, bio);
    const bool literal = IsAddressLiteral(hostName);
    // The server name extension carries DNS names only, not addresses.
    if (!literal) {
        SSL_set_tlsext_host_name(ssl.get(), hostName.c_str());
    }
    if (fingerprint_) {
        // A self-signed relay: its certificate is compared as a whole once the handshake
        // proved that the relay holds its key.
        SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
    } else {
        // With SSL_VERIFY_PEER a bad chain or a wrong name makes SSL_connect itself fail, so no
        // further check is needed after the loop.
        SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* check = SSL_get0_param(ssl.get());
        // A wildcard must fill a whole label: "*" can match, "rel*" cannot.
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(check, hostName.c_str())
                                  : X509_VERIFY_PARAM_set1_host(check, hostName.c_str(), 0);
        if (named != 1) {
            result.failure = ConnectFailure::Settings;
            result.why = "the host name \"" + hostName + "\" cannot be checked in a certificate";
            return result;
        }
    }
    // Fixed once for the whole handshake, so that several round trips cannot stretch the limit.
    const RelayChannel::Deadline deadline = DeadlineIn(timeoutMs);
    for (;;) {
        const int done = SSL_connect(ssl.get());
        if (done == 1) {
            break;
        }
        const int error = SSL_get_error(ssl.get(), done);
        const short events = WaitEventsFor(error);
        // No event means that waiting cannot help and the handshake has failed. The verify result
        // then separates a rejected certificate from other TLS errors; in fingerprint mode it is
        // ignored, since a self-signed certificate leaves an error there anyway.
        if (events == 0) {
            const long verified = SSL_get_verify_result(ssl.get());
            if (!fingerprint_ && verified != X509_V_OK) {
                result.failure = ConnectFailure::Certificate;
                result.why = std::string("the relay's certificate does not match: ") +
                             X509_verify_cert_error_string(verified);
            } else {
                result.failure = ConnectFailure::Handshake;
                result.why =
                    "the TLS handshake failed: " +
                    OpenSslError(error == SSL_ERROR_SYSCALL ? "the relay closed the connection"
                                                            : "no reason given");
            }
            ERR_clear_error();
            return result;
        }
        const ReadStatus waited = WaitForSocket(fd.Get(), events, deadline, wakeFd);
        if (waited == ReadStatus::Woken) {
            return {nullptr, ConnectFailure::Stopped, "stopped"};
        }
        if (waited != ReadStatus::Complete) {
            result.failure = ConnectFailure::Handshake;
            result.why = waited == ReadStatus::TimedOut
                             ? "the TLS handshake failed: no answer within " +
                                   std::to_string(timeoutMs) + " ms"
                             : std::string("the TLS handshake failed: the connection broke");
            return result;
        }
    }
    if (fingerprint_) {
        std::array<uint8_t, 32> seen{};
        unsigned int length = 0;
        // A borrowed pointer: it stays with the session and must not be freed. The digest covers
        // the whole encoded certificate, so a renewed certificate has a new fingerprint even if
        // its key is kept.
        X509* certificate = SSL_get0_peer_certificate(ssl.get());
        if (certificate == nullptr ||
            X509_digest(certificate, EVP_sha256(), seen.data(), &length) != 1 ||
            length != seen.size()) {
            result.failure = ConnectFailure::Certificate;
            result.why = "the relay's certificate does not match: it showed none";
            return result;
        }
        if (seen != *fingerprint_) {
            result.failure = ConnectFailure::Certificate;
            result.why = "the relay's certificate does not match: its SHA-256 fingerprint is " +
                         FingerprintText(seen);
            return result;
        }
    }
    result.channel = std::make_unique<TlsChannel>(std::move(fd), std::move(ssl));
    return result;
}
