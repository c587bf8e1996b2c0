// A nats-server with JetStream for a test: on a free loopback port, its storage in a folder
// of the test, stopped (or killed, or started again on the same port and storage) at will.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.h"

class NatsServer {
  public:
    explicit NatsServer(const std::filesystem::path& folder);
    ~NatsServer();
    bool Ready() const { return ready_; }
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    int Port() const { return port_; }
    // SIGTERM and the wait: what NATS stored stays in the folder.
    void Stop();
    // Starts it again on the same port with the same storage; true when it is ready.
    bool Start();
    std::string Log() const;
    // The running server's process id; 0 while it is stopped.
    pid_t Pid() const { return process_ ? process_->Pid() : 0; }

  private:
    std::filesystem::path folder_;
    int port_ = 0;
    int runs_ = 0;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> process_;
};
