#include "relay_process.h"

#include <sys/wait.h>

#include <algorithm>

#include "test_relay.h"

RelayProcess::RelayProcess(const std::filesystem::path& dataDir, int requestedPort,
                           const std::vector<std::string>& extraArguments,
                           const std::filesystem::path& outputBase,
                           const std::filesystem::path& program) {
    std::vector<std::string> arguments = {
        "--bind", "127.0.0.1",  "--camera-port",  std::to_string(requestedPort), "--http-port",
        "0",      "--data-dir", dataDir.string(), "--password-hash-cost",        "minimal"};
    // Debug lines unless the caller asks for fewer (a load of many cameras).
    if (std::find(extraArguments.begin(), extraArguments.end(), "--log-level") ==
        extraArguments.end()) {
        arguments.insert(arguments.end(), {"--log-level", "debug"});
    }
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    process_ = std::make_unique<ChildProcess>(program, arguments, outputBase);
    const std::string marker = "listening for cameras on 127.0.0.1:";
    WaitUntil(
        [&] {
            const std::string log = process_->Stderr();
            const size_t at = log.find(marker);
            if (at != std::string::npos) {
                port_ = std::stoi(log.substr(at + marker.size()));
                const std::string web = "web viewer on http://127.0.0.1:";
                if (const size_t webAt = log.find(web); webAt != std::string::npos) {
                    httpPort_ = std::stoi(log.substr(webAt + web.size()));
                }
                const std::string tls = "listening for cameras over TLS on 127.0.0.1:";
                if (const size_t tlsAt = log.find(tls); tlsAt != std::string::npos) {
                    tlsPort_ = std::stoi(log.substr(tlsAt + tls.size()));
                }
                return true;
            }
            return !process_->Running();
        },
        15000);
}

bool RelayProcess::WaitForLog(const std::string& text, int timeoutMs) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
}

int32_t RelayProcess::WaitForNewCid(int timeoutMs, size_t index) const {
    int32_t cid = 0;
    WaitUntil(
        [&] {
            const std::vector<int32_t> cids = NewCidsIn(Log());
            cid = cids.size() > index ? cids[index] : 0;
            return cid != 0;
        },
        timeoutMs);
    return cid;
}

size_t RelayProcess::CountInLog(const std::string& text) const {
    return process_->CountInStderr(text);
}

bool RelayProcess::Stop() {
    const std::optional<int> status = process_->Terminate(15000);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}
