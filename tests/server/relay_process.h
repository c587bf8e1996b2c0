// build/ostavel-relay run by a test: on a loopback port, with its data folder, and its log
// (stderr) read back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

class RelayProcess {
  public:
    // port 0: any free port, read from the log. program: another build of the relay (a
    // benchmark's figures before and after a change).
    RelayProcess(const std::filesystem::path& dataDir, int port,
                 const std::vector<std::string>& extraArguments,
                 const std::filesystem::path& outputBase,
                 const std::filesystem::path& program = OSTAVEL_RELAY);
    bool Listening() const { return port_ > 0; }
    int Port() const { return port_; }
    int HttpPort() const { return httpPort_; }
    // The camera TLS port (--camera-tls-port); 0 without one.
    int TlsPort() const { return tlsPort_; }
    std::string Log() const { return process_->Stderr(); }
    bool WaitForLog(const std::string& text, int timeoutMs) const;
    // The CID of the index-th "(new) logged in" line, once it is there; 0 after timeoutMs.
    int32_t WaitForNewCid(int timeoutMs, size_t index = 0) const;
    size_t CountInLog(const std::string& text) const;
    // SIGTERM; true when it ended by itself with exit code 0.
    bool Stop();
    ChildProcess& Process() { return *process_; }

  private:
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    int httpPort_ = 0;
    int tlsPort_ = 0;
};
