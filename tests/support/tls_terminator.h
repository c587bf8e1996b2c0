// A TLS server for the tests: listens on a loopback port with the certificate and key it is
// given, and hands what arrives inside TLS on to a plain port (the fake relay server), and back.
// Stands for a relay's TLS port in front of the fake relay.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_handle.h"

class TlsTerminator {
  public:
    TlsTerminator(const std::filesystem::path& certificate, const std::filesystem::path& key,
                  int plainPort);
    ~TlsTerminator();
    TlsTerminator(const TlsTerminator&) = delete;
    TlsTerminator& operator=(const TlsTerminator&) = delete;

    // 0 when the certificate or key could not be used.
    int Port() const { return port_; }
    // Connections whose handshake finished, and those that ended in the handshake.
    int Handshakes() const { return handshakes_.load(); }
    int FailedHandshakes() const { return failedHandshakes_.load(); }

  private:
    void Accept();
    void Serve(UniqueFd client);

    struct Context;
    std::unique_ptr<Context> context_;
    UniqueFd listener_;
    UniqueFd stop_;  // eventfd, readable once the terminator goes
    int port_ = 0;
    int plainPort_ = 0;
    std::atomic<int> handshakes_{0};
    std::atomic<int> failedHandshakes_{0};
    std::mutex lock_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// Certificates made with the openssl program, for the tests' TLS servers.
struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
    std::string fingerprint;  // SHA-256 of the certificate, as "AB:CD:..."
};
// A self-signed certificate for the names (subjectAltName entries such as "DNS:localhost",
// "IP:127.0.0.1") in folder, files named after `name`; nothing on failure.
std::optional<TestCertificate> MakeSelfSignedCertificate(const std::filesystem::path& folder,
                                                         const std::string& name,
                                                         const std::string& altNames);
// A certificate authority (self-signed, CA:true), and a certificate it signed.
std::optional<TestCertificate> MakeCertificateAuthority(const std::filesystem::path& folder);
std::optional<TestCertificate> MakeSignedCertificate(const std::filesystem::path& folder,
                                                     const TestCertificate& authority,
                                                     const std::string& name,
                                                     const std::string& altNames);
