/*
 * Runs real nats-server processes for tests, singly or three as one cluster. Constructing a server
 * picks a free port once and starts it; a later start first ends the running process, then reuses
 * that port and the store folder, so stored data is found again. Readiness is read from the
 * server's stderr, which is also what the logs return. The cluster starts its servers one after
 * the other, then waits for a leader line in one of their logs.
 */
#include "nats_server.h"

#include "smtp_sink.h"

NatsServer::NatsServer(const std::filesystem::path& given, const std::string& name,
                       std::vector<std::string> extraArguments)
    : folder_(given / name), extraArguments_(std::move(extraArguments)) {
    std::filesystem::create_directories(folder_ / "store");
    port_ = FreeLoopbackPort();
    Start();
}

NatsServer::~NatsServer() {
    Stop();
}

bool NatsServer::Start() {
    Stop();
    ++runs_;
    std::vector<std::string> arguments{
        "-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd", (folder_ / "store").string()};
    arguments.insert(arguments.end(), extraArguments_.begin(), extraArguments_.end());
    // runs_ was raised just before, so the first run gets the path server-1 and a restart
    // server-2.
    process_ = std::make_unique<ChildProcess>(OSTAVEL_NATS_SERVER, arguments,
                                              folder_ / ("server-" + std::to_string(runs_)));
    // The wait also ends when the process exits, so a failed start does not cost the full 15 s;
    // the second Running() check turns that exit into false.
    ready_ = WaitUntil(
                 [this] {
                     return process_->Stderr().find("Server is ready") != std::string::npos ||
                            !process_->Running();
                 },
                 15000) &&
             process_->Running();
    return ready_;
}

void NatsServer::Stop() {
    if (process_) {
        process_->Terminate(10000);
        process_.reset();
    }
    ready_ = false;
}

std::string NatsServer::Log() const {
    return process_ ? process_->Stderr() : std::string();
}

NatsCluster::NatsCluster(const std::filesystem::path& folder) {
    std::vector<int> routePorts;
    std::string routes;
    // The three ports are drawn before a server starts, because each one is given the whole route
    // list, its own address included.
    for (int i = 0; i < 3; ++i) {
        routePorts.push_back(FreeLoopbackPort());
        routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                  std::to_string(routePorts.back());
    }
    for (int i = 0; i < 3; ++i) {
        const std::string name = "nats-" + std::to_string(i + 1);
        servers_.push_back(std::make_unique<NatsServer>(
            folder, name,
            std::vector<std::string>{"-n", name, "--cluster_name", "ostavel", "--cluster",
                                     "nats://127.0.0.1:" + std::to_string(routePorts[i]),
                                     "--routes", routes}));
    }
    ready_ = WaitUntil(
        [this] {
            for (const auto& server : servers_) {
                if (server->Log().find("metadata leader") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        15000);
    // A leader line in one log is not enough: a single server that is not ready makes the cluster
    // not ready.
    for (const auto& server : servers_) {
        ready_ = ready_ && server->Ready();
    }
}

std::string NatsCluster::Urls() const {
    std::string urls;
    for (const auto& server : servers_) {
        urls += (urls.empty() ? "" : ",") + server->Url();
    }
    return urls;
}

std::string NatsCluster::Log() const {
    std::string all;
    for (const auto& server : servers_) {
        all += server->Log();
    }
    return all;
}
