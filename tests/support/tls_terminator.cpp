/*
 * Accepts TLS connections on a loopback port, passes their decrypted bytes to a plain loopback
 * port and the answers back, and makes test certificates by running the openssl program. The
 * constructor loads certificate and key, binds and starts the acceptor thread. That thread starts
 * one thread per client, which does the handshake and then copies both ways until a side ends.
 * These threads watch one eventfd, which the destructor writes before it joins them. A setup that
 * fails leaves the port at 0 and no thread running.
 */
#include "support/tls_terminator.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "link/relay_transport.h"
#include "support/child_process.h"

namespace fs = std::filesystem;

// Keeps SSL_CTX out of the header, so tests that include it need no OpenSSL headers. The
// terminator's destructor has to stay in this file, where unique_ptr sees the complete type.
struct TlsTerminator::Context {
    struct Deleter {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    std::unique_ptr<SSL_CTX, Deleter> ssl;
};

namespace {

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

UniqueFd LoopbackSocket(int port, bool listen) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const auto* where = reinterpret_cast<const sockaddr*>(&address);
    const bool done =
        listen ? ::bind(fd.Get(), where, sizeof address) == 0 && ::listen(fd.Get(), 16) == 0
               : ::connect(fd.Get(), where, sizeof address) == 0;
    return done ? std::move(fd) : UniqueFd();
}

// Writes all bytes through ssl on a blocking socket.
bool WriteTls(SSL* ssl, const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const int written = SSL_write(ssl, bytes + done, static_cast<int>(length - done));
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// send may take only part of the bytes: if 10000 of 16384 go out, done is 10000 and the next call
// offers the remaining 6384. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE.
bool WritePlain(int fd, const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t written = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

bool RunOpenssl(const fs::path& folder, const std::vector<std::string>& arguments) {
    // Counts over all calls in the process, so each run gets a path of its own in the folder:
    // openssl-1, openssl-2 and so on.
    static int number = 0;
    ChildProcess openssl("/usr/bin/openssl", arguments,
                         folder / ("openssl-" + std::to_string(++number)));
    const auto status = openssl.WaitExit(30000);
    if (!status || *status != 0) {
        (void)std::fprintf(stderr, "openssl failed: %s\n", openssl.Stderr().c_str());
        return false;
    }
    return true;
}

// Reads the first PEM certificate of the file and hashes its DER form with SHA-256. A file that
// cannot be opened or parsed gives an empty string, so callers see the failure in the text only.
std::string FingerprintOf(const fs::path& certificate) {
    FILE* file = std::fopen(certificate.c_str(), "r");
    if (file == nullptr) {
        return {};
    }
    X509* read = PEM_read_X509(file, nullptr, nullptr, nullptr);
    (void)std::fclose(file);
    if (read == nullptr) {
        return {};
    }
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    const bool made = X509_digest(read, EVP_sha256(), digest.data(), &length) == 1;
    X509_free(read);
    return made && length == digest.size() ? FingerprintText(digest) : std::string();
}

// The part of "openssl req" that each kind of certificate shares: a new P-256 key and the subject.
// -nodes leaves the key file unencrypted, so loading it asks for no passphrase.
std::vector<std::string> KeyAndSubject(const std::string& name) {
    return {"-newkey", "ec",    "-pkeyopt",   "ec_paramgen_curve:prime256v1",
            "-nodes",  "-subj", "/CN=" + name};
}

}  // namespace

TlsTerminator::TlsTerminator(const fs::path& certificate, const fs::path& key, int plainPort)
    : context_(std::make_unique<Context>()),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      plainPort_(plainPort) {
    context_->ssl.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ssl = context_->ssl.get();
    // The certificate goes in before the key, because OpenSSL then refuses a key that does not
    // belong to it. Errors are cleared since the queue belongs to the calling thread and would
    // show up in its later OpenSSL calls.
    if (ssl == nullptr || SSL_CTX_use_certificate_chain_file(ssl, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ssl, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        return;
    }
    listener_ = LoopbackSocket(0, true);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (!listener_.Valid() ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started last: the thread uses the context, listener_ and stop_ at once, and the early
    // returns above leave nothing to join.
    acceptor_ = std::thread([this] { Accept(); });
}

TlsTerminator::~TlsTerminator() {
    uint64_t one = 1;
    // Nobody reads the eventfd, so this one write keeps it readable and wakes the acceptor and
    // every connection thread that polls it.
    [[maybe_unused]] ssize_t written = ::write(stop_.Get(), &one, sizeof one);
    // The acceptor is joined before the connections, because until it has ended it may still add
    // to connections_. It is not joinable when the constructor returned early.
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::lock_guard guard(lock_);
    for (std::thread& connection : connections_) {
        connection.join();
    }
}

void TlsTerminator::Accept() {
    for (;;) {
        pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // Looked at before the listener, so a client that is waiting when the terminator stops
        // gets no new thread.
        if (fds[1].revents & POLLIN) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Valid()) {
                std::lock_guard guard(lock_);
                // Finished threads stay in the vector too; they are joined only in the destructor.
                connections_.emplace_back(
                    [this, fd = std::make_shared<UniqueFd>(std::move(client))]() mutable {
                        Serve(std::move(*fd));
                    });
            }
        }
    }
}

void TlsTerminator::Serve(UniqueFd client) {
    // OpenSSL writes with write(): a camera that hung up would raise SIGPIPE in this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // SSL_set_fd does not pass ownership of the descriptor: client keeps it and must outlive ssl.
    // It does, as a local is destroyed before the parameter.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_->ssl.get()));
    SSL_set_fd(ssl.get(), client.Get());
    // The handshake on a blocking socket; a camera that gives up ends it with its connection.
    if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        ++failedHandshakes_;
        return;
    }
    ++handshakes_;
    // The plain side is opened with the first bytes: a camera that leaves after the handshake
    // never reaches the relay behind.
    UniqueFd plain;
    std::array<uint8_t, 16384> buffer{};
    for (;;) {
        // What OpenSSL has decrypted already is handed on before the socket is looked at.
        const bool pending = SSL_pending(ssl.get()) > 0;
        pollfd fds[3] = {
            {client.Get(), POLLIN, 0}, {plain.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        // With decrypted bytes pending, poll is skipped, as it could wait for a socket that has
        // nothing more to say. All revents are then still 0, so this round only reads from TLS.
        if (!pending && ::poll(fds, 3, -1) < 0 && errno != EINTR) {
            break;
        }
        if (fds[2].revents & POLLIN) {
            break;
        }
        if (pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const int got = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
            if (got <= 0) {
                break;
            }
            if (!plain.Valid()) {
                plain = LoopbackSocket(plainPort_, false);
            }
            if (!plain.Valid() ||
                !WritePlain(plain.Get(), buffer.data(), static_cast<size_t>(got))) {
                break;
            }
        }
        // A hang-up counts as readable, so bytes the relay sent before closing are still passed
        // on; recv then returns 0 and ends the loop.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(plain.Get(), buffer.data(), buffer.size(), 0);
            if (got <= 0 || !WriteTls(ssl.get(), buffer.data(), static_cast<size_t>(got))) {
                break;
            }
        }
    }
    // Sends close_notify without waiting for the camera's own. Errors left by this or by the loop
    // are dropped from the thread's queue.
    SSL_shutdown(ssl.get());
    ERR_clear_error();
}

std::optional<TestCertificate> MakeSelfSignedCertificate(const fs::path& folder,
                                                         const std::string& name,
                                                         const std::string& altNames) {
    TestCertificate made{folder / (name + ".pem"), folder / (name + ".key"), {}};
    std::vector<std::string> arguments = {"req", "-x509", "-days", "1"};
    for (const std::string& part : KeyAndSubject(name)) {
        arguments.push_back(part);
    }
    arguments.insert(arguments.end(), {"-addext", "subjectAltName=" + altNames, "-keyout",
                                       made.key.string(), "-out", made.certificate.string()});
    if (!RunOpenssl(folder, arguments)) {
        return std::nullopt;
    }
    made.fingerprint = FingerprintOf(made.certificate);
    return made;
}

// The file names are fixed, so a folder holds one authority; a second call there writes over the
// first.
std::optional<TestCertificate> MakeCertificateAuthority(const fs::path& folder) {
    TestCertificate made{folder / "authority.pem", folder / "authority.key", {}};
    std::vector<std::string> arguments = {"req", "-x509", "-days", "1"};
    for (const std::string& part : KeyAndSubject("Ostavel test authority")) {
        arguments.push_back(part);
    }
    arguments.insert(arguments.end(), {"-addext", "basicConstraints=critical,CA:true", "-addext",
                                       "keyUsage=critical,keyCertSign", "-keyout",
                                       made.key.string(), "-out", made.certificate.string()});
    if (!RunOpenssl(folder, arguments)) {
        return std::nullopt;
    }
    made.fingerprint = FingerprintOf(made.certificate);
    return made;
}

std::optional<TestCertificate> MakeSignedCertificate(const fs::path& folder,
                                                     const TestCertificate& authority,
                                                     const std::string& name,
                                                     const std::string& altNames) {
    TestCertificate made{folder / (name + ".pem"), folder / (name + ".key"), {}};
    const fs::path request = folder / (name + ".csr");
    std::vector<std::string> arguments = {"req"};
    for (const std::string& part : KeyAndSubject(name)) {
        arguments.push_back(part);
    }
    arguments.insert(arguments.end(), {"-keyout", made.key.string(), "-out", request.string()});
    // The names go into an extension file for the signing step, because "openssl x509 -req" does
    // not by default copy extensions from the request. For "DNS:localhost" the file holds
    // "subjectAltName=DNS:localhost".
    const fs::path extensions = folder / (name + ".ext");
    FILE* file = std::fopen(extensions.c_str(), "w");
    if (file == nullptr) {
        return std::nullopt;
    }
    const bool printed = std::fprintf(file, "subjectAltName=%s\n", altNames.c_str()) > 0;
    // fclose comes first in the test so that the file is closed even after a failed print. It also
    // reports buffered bytes that could not be written.
    if (std::fclose(file) != 0 || !printed) {
        return std::nullopt;
    }
    // The request must exist before it can be signed; when the first run fails, the second is not
    // started.
    if (!RunOpenssl(folder, arguments) ||
        !RunOpenssl(folder,
                    {"x509", "-req", "-in", request.string(), "-CA", authority.certificate.string(),
                     "-CAkey", authority.key.string(), "-CAcreateserial", "-days", "1", "-extfile",
                     extensions.string(), "-out", made.certificate.string()})) {
        return std::nullopt;
    }
    made.fingerprint = FingerprintOf(made.certificate);
    return made;
}
