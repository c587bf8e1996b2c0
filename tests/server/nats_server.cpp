#include "nats_server.h"

#include "smtp_sink.h"

NatsServer::NatsServer(const std::filesystem::path& given) : folder_(given / "nats") {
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
    process_ = std::make_unique<ChildProcess>(
        OSTAVEL_NATS_SERVER,
        std::vector<std::string>{"-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd",
                                 (folder_ / "store").string()},
        folder_ / ("server-" + std::to_string(runs_)));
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
