// The camera port under a flood from one address, on the real build/ostavel-relay: one address
// (127.0.0.1) opens many idle sockets and keeps them, then a camera from another address
// (127.0.0.2) tries to log in once a second, as a camera program does after a failed connect.
// Prints how long that camera took to get its CID, and how many of the flood's sockets the
// relay still held then and 15 s later.
//
//   bench_camera_flood [--relay PATH] [--sockets N] [--give-up-s S]
//
// --relay runs another build (the figures before a change).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera_client.h"
#include "relay_process.h"
#include "test_relay.h"

namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking connect from 127.0.0.1; -1 when it was not made within timeoutMs.
int IdleSocket(int port, int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd poller{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&poller, 1, timeoutMs) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sockets the relay has not closed: nothing to read on them, no hang-up.
size_t StillOpen(const std::vector<int>& sockets) {
    size_t open = 0;
    for (int fd : sockets) {
        pollfd poller{fd, POLLIN, 0};
        if (::poll(&poller, 1, 0) == 0) {
            ++open;
        }
    }
    return open;
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string program = OSTAVEL_RELAY;
    int sockets = 16384;
    int giveUpSeconds = 240;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--relay") {
            program = argv[i + 1];
        } else if (name == "--sockets") {
            sockets = std::atoi(argv[i + 1]);
        } else if (name == "--give-up-s") {
            giveUpSeconds = std::atoi(argv[i + 1]);
        }
    }
    RaiseDescriptorLimit();
    ScratchDir dir;
    RelayProcess relay(dir.Path() / "data", 0, {"--log-level", "info"}, dir.Path() / "relay",
                       program);
    if (!relay.Listening()) {
        (void)std::fprintf(stderr, "the relay did not start: %s\n", relay.Log().c_str());
        return 1;
    }

    const auto floodStart = Clock::now();
    std::vector<int> flood;
    flood.reserve(static_cast<size_t>(sockets));
    int failed = 0;
    for (int i = 0; i < sockets && failed < 100; ++i) {
        const int fd = IdleSocket(relay.Port(), 1000);
        if (fd < 0) {
            ++failed;
            continue;
        }
        flood.push_back(fd);
    }
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf(
        "flood: %zu idle sockets from 127.0.0.1 connected in %.1f s; %zu of them open "
        "0.5 s later\n",
        flood.size(), floodSeconds, StillOpen(flood));

    const auto tryStart = Clock::now();
    int tries = 0;
    bool loggedIn = false;
    while (!loggedIn && Clock::now() - tryStart < std::chrono::seconds(giveUpSeconds)) {
        ++tries;
        const auto attempt = Clock::now();
        CameraClient camera(relay.Port(), 0, "127.0.0.2");
        loggedIn = camera.Connected() && camera.LogIn("", "pw").value_or(0) > 0;
        if (!loggedIn) {
            std::this_thread::sleep_until(attempt + std::chrono::seconds(1));
        }
    }
    const double loginSeconds = std::chrono::duration<double>(Clock::now() - tryStart).count();
    const size_t openAtLogin = StillOpen(flood);
    if (loggedIn) {
        std::printf(
            "camera from 127.0.0.2: logged in after %.3f s (%d tries); %zu flood "
            "sockets open then\n",
            loginSeconds, tries, openAtLogin);
    } else {
        std::printf(
            "camera from 127.0.0.2: no login within %d s (%d tries); %zu flood sockets "
            "open then\n",
            giveUpSeconds, tries, openAtLogin);
    }
    std::this_thread::sleep_for(std::chrono::seconds(15));
    std::printf("15 s later: %zu flood sockets open\n", StillOpen(flood));
    for (int fd : flood) {
        ::close(fd);
    }
    relay.Stop();
    return loggedIn ? 0 : 2;
}
