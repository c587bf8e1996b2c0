// How the camera reaches its relay server: a TCP connection, plain or inside TLS 1.2+. With
// TLS the relay's certificate is checked before anything is sent, against the system's trust
// store and the host name, or against the SHA-256 fingerprint of a self-signed certificate.
// The receiving link and any further connection to the same relay share one transport.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/relay_channel.h"

struct RelayTransportSettings {
    bool tls = false;
    // Hex of the SHA-256 of the relay's certificate (colons optional); empty: the trust store
    // and the host name decide. Implies TLS.
    std::string fingerprint;
};

// Why a connection did not come about.
enum class ConnectFailure {
    None,
    Unreachable,  // no TCP connection (refused, timed out, no route)
    Handshake,    // TLS could not be agreed on (no TLS there, an old version, ...)
    Certificate,  // the relay's certificate does not match: nothing was sent
    Settings,     // the transport's own settings are unusable (a malformed fingerprint)
    Stopped,      // the wake-up descriptor became readable
};

struct ConnectResult {
    std::unique_ptr<RelayChannel> channel;  // set on success
    ConnectFailure failure = ConnectFailure::None;
    std::string why;  // for the log
};

class RelayTransport {
  public:
    explicit RelayTransport(const RelayTransportSettings& settings = {});
    ~RelayTransport();
    RelayTransport(const RelayTransport&) = delete;
    RelayTransport& operator=(const RelayTransport&) = delete;

    bool UsesTls() const { return usesTls_; }

    // Connects to address:port within timeoutMs (TCP and TLS handshake each), or until wakeFd
    // (when >= 0) becomes readable. hostName is what the certificate must name (and what the
    // TLS server is told it is asked as). Any thread; several at once.
    ConnectResult Connect(const in_addr& address, int port, const std::string& hostName,
                          int timeoutMs, int wakeFd) const;

  private:
    ConnectResult Secure(UniqueFd fd, const std::string& hostName, int timeoutMs, int wakeFd) const;

    const bool usesTls_;
    std::optional<std::array<uint8_t, 32>> fingerprint_;
    std::string settingsError_;  // why the settings cannot be used; empty when they can
    struct Context;
    std::unique_ptr<Context> context_;
};

// The fingerprint as the log shows it: pairs of upper-case hex digits with colons.
std::string FingerprintText(const std::array<uint8_t, 32>& fingerprint);
