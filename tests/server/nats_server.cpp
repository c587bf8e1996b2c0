#include "nats_server.h"

#include "smtp_sink.h"

NatsServer::NatsServer(const std::filesystem::path& given) : folder(given / "nats") {
    std::filesystem::create_directories(folder / "store");
    port = FreeLoopbackPort();
    Start();
}

NatsServer::~NatsServer() {
    Stop();
}

bool NatsServer::Start() {
    Stop();
    ++runs;
    process = std::make_unique<ChildProcess>(
        OSTAVEL_NATS_SERVER,
        std::vector<std::string>{"-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd",
                                 (folder / "store").string()},
        folder / ("server-" + std::to_string(runs)));
    ready = WaitUntil(
                [this] {
                    return process->Stderr().find("Server is ready") != std::string::npos ||
                           !process->Running();
                },
                15000) &&
            process->Running();
    return ready;
}

void NatsServer::Stop() {
    if (process) {
        process->Terminate(10000);
        process.reset();
    }
    ready = false;
}

std::string NatsServer::Log() const {
    return process ? process->Stderr() : std::string();
}
