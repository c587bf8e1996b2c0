// A nats-server with JetStream for a test: on a free loopback port, its storage in a folder
// of the test, stopped (or killed, or started again on the same port and storage) at will.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

class NatsServer {
  public:
    // name: the server's folder below folder, and its name in a cluster. extraArguments: the
    // cluster's routes (NatsCluster).
    explicit NatsServer(const std::filesystem::path& folder, const std::string& name = "nats",
                        std::vector<std::string> extraArguments = {});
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
    std::vector<std::string> extraArguments_;
    int port_ = 0;
    int runs_ = 0;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> process_;
};

// Three nats-servers in one JetStream cluster (for buckets and streams with three replicas), on
// free loopback ports; ready once the cluster has chosen its metadata leader.
class NatsCluster {
  public:
    explicit NatsCluster(const std::filesystem::path& folder);
    bool Ready() const { return ready_; }
    // All three, comma-separated, as --nats takes them.
    std::string Urls() const;
    NatsServer& Server(size_t index) { return *servers_.at(index); }
    std::string Log() const;

  private:
    std::vector<std::unique_ptr<NatsServer>> servers_;
    bool ready_ = false;
};
