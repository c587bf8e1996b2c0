// Three build/ostavel-relay nodes on one nats-server (all started here, on loopback) under 3,000
// simulated cameras, 1,000 at each node, and 300 of them streaming to web viewers (live
// WebSockets taking H.264) at another node than the camera's. Figures: CPU (% of one core) and
// resident memory of each node and of nats-server with the cameras idle and with the 300
// streams, and the delay the hop through NATS adds: 30 of the streams also have a viewer at the
// camera's own node, and each picture's arrival there and at the other node are compared.
//
// Bounded: the login, 10 s to settle, then two windows of OSTAVEL_BENCH_SECONDS (default 60).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "camera_crowd.h"
#include "nats_server.h"
#include "process_figures.h"
#include "relay_process.h"
#include "smtp_sink.h"
#include "test_relay.h"
#include "web_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNodes = 3;
constexpr int kCamerasPerNode = 1000;
constexpr int kRemoteViewersPerNode = 100;
constexpr int kPairedPerNode = 10;

// A viewer's page: logged in for one camera at one node, taking its H.264 on the live socket.
struct Viewer {
    std::unique_ptr<LiveClient> live;
    std::thread reader;
    std::atomic<long> pictures{0};
    bool paired = false;  // at the camera's own node, for the comparison
    int pair = -1;
};

}  // namespace

int main() {
    // Each figure shows as soon as it is measured; a failure leaves the usual buffering.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int windowSeconds = std::getenv("OSTAVEL_BENCH_SECONDS")
                                  ? std::max(5, std::atoi(std::getenv("OSTAVEL_BENCH_SECONDS")))
                                  : 60;
    ScratchDir dir;
    NatsServer nats(dir.Path());
    if (!nats.Ready()) {
        (void)std::fprintf(stderr, "nats-server did not start: %s\n", nats.Log().c_str());
        return 1;
    }
    std::vector<std::unique_ptr<RelayProcess>> nodes;
    std::vector<int> cameraPorts;
    for (int n = 0; n < kNodes; ++n) {
        const int port = FreeLoopbackPort();
        cameraPorts.push_back(port);
        nodes.push_back(std::make_unique<RelayProcess>(
            dir.Path() / ("node-" + std::to_string(n)), port,
            std::vector<std::string>{"--nats", nats.Url(), "--node-name", "n" + std::to_string(n),
                                     "--log-level", "info"},
            dir.Path() / ("node-" + std::to_string(n))));
        if (!nodes.back()->Listening()) {
            (void)std::fprintf(stderr, "node %d did not start: %s\n", n,
                               nodes.back()->Log().c_str());
            return 1;
        }
    }
    // The cameras, each node's thousand in a child process of their own.
    std::vector<pid_t> crowds;
    std::vector<int> reports;
    const auto loginStart = Clock::now();
    for (int n = 0; n < kNodes; ++n) {
        int report[2];
        if (::pipe(report) != 0) {
            return 1;
        }
        CrowdSettings crowd;
        crowd.port = cameraPorts[n];
        crowd.cameras = kCamerasPerNode;
        crowd.firstCid = 100000 + n * kCamerasPerNode;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(report[0]);
            RunCameraCrowd(crowd, Clock::now() + std::chrono::minutes(30), report[1]);
            _exit(0);
        }
        ::close(report[1]);
        crowds.push_back(child);
        reports.push_back(report[0]);
    }
    for (int fd : reports) {
        char loggedIn = 0;
        if (::read(fd, &loggedIn, 1) != 1) {
            (void)std::fprintf(stderr, "the cameras did not all log in\n");
            return 1;
        }
    }
    const double loginSeconds = std::chrono::duration<double>(Clock::now() - loginStart).count();
    std::printf("%d cameras logged in at %d nodes in %.1f s\n", kNodes * kCamerasPerNode, kNodes,
                loginSeconds);
    std::this_thread::sleep_for(std::chrono::seconds(10));  // password hashes, settled

    const pid_t natsPid = nats.Pid();
    auto window = [&](const char* what, const std::function<long()>& pictures) {
        std::vector<double> before;
        before.reserve(nodes.size());
        for (const auto& node : nodes) {
            before.push_back(CpuSecondsOf(node->Process().Pid()));
        }
        const double natsBefore = CpuSecondsOf(natsPid);
        const long picturesBefore = pictures();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%s, %.0f s:\n", what, wall);
        for (int n = 0; n < kNodes; ++n) {
            const pid_t pid = nodes[n]->Process().Pid();
            std::printf("  node n%d: CPU %.2f %% of one core, resident %.1f MB\n", n,
                        100.0 * (CpuSecondsOf(pid) - before[n]) / wall, ResidentMegabytesOf(pid));
        }
        std::printf("  nats-server: CPU %.2f %% of one core, resident %.1f MB\n",
                    100.0 * (CpuSecondsOf(natsPid) - natsBefore) / wall,
                    ResidentMegabytesOf(natsPid));
        const long delivered = pictures() - picturesBefore;
        if (delivered > 0) {
            std::printf("  %ld pictures reached viewers (%.1f a second)\n", delivered,
                        static_cast<double>(delivered) / wall);
        }
    };
    window("3,000 cameras idle (logins done, keep-alives)", [] { return 0L; });

    // The viewers: node n's cameras 0..99 are watched at node n+1; 0..9 also at node n.
    std::vector<std::unique_ptr<Viewer>> viewers;
    std::mutex arrivalsLock;
    // Per pair: when each picture (by its bytes) reached the viewer at the camera's node.
    std::vector<std::map<size_t, Clock::time_point>> localArrivals(size_t{kNodes} * kPairedPerNode);
    std::vector<double> hops;
    auto watch = [&](int cameraNode, int index, int viewerNode, bool paired) {
        const int cid = 100000 + cameraNode * kCamerasPerNode + index;
        WebClient browser(nodes[viewerNode]->HttpPort());
        if (browser.LogIn(std::to_string(cid), "pw" + std::to_string(index % 97)).status != 200) {
            (void)std::fprintf(stderr, "no login for CID %d at node n%d\n", cid, viewerNode);
            return false;
        }
        auto viewer = std::make_unique<Viewer>();
        viewer->live = std::make_unique<LiveClient>(nodes[viewerNode]->HttpPort(),
                                                    browser.sessionCookie, browser.Origin());
        if (!viewer->live->Connected()) {
            return false;
        }
        viewer->live->Send("{\"video\":\"h264\"}");
        viewer->paired = paired;
        viewer->pair = index < kPairedPerNode ? cameraNode * kPairedPerNode + index : -1;
        viewers.push_back(std::move(viewer));
        return true;
    };
    for (int n = 0; n < kNodes; ++n) {
        for (int i = 0; i < kRemoteViewersPerNode; ++i) {
            if (!watch(n, i, (n + 1) % kNodes, false)) {
                return 1;
            }
        }
        for (int i = 0; i < kPairedPerNode; ++i) {
            if (!watch(n, i, n, true)) {
                return 1;
            }
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    for (auto& viewer : viewers) {
        Viewer* self = viewer.get();
        self->reader = std::thread([&, self] {
            while (!stop) {
                // A read that finds nothing in time ends the client: the camera sends a picture
                // every 3 s, its first one within 5.
                const auto frame = self->live->NextPicture(15000);
                if (!frame) {
                    return;
                }
                if (frame->kind == 1) {
                    continue;
                }
                const auto now = Clock::now();
                ++self->pictures;
                if (self->pair < 0 || !measuring) {
                    continue;
                }
                const size_t key = std::hash<std::string>()(
                    std::string(frame->payload.begin(), frame->payload.end()));
                std::lock_guard guard(arrivalsLock);
                auto& local = localArrivals[self->pair];
                if (self->paired) {
                    local[key] = now;
                } else if (auto found = local.find(key); found != local.end()) {
                    hops.push_back(
                        std::chrono::duration<double, std::milli>(now - found->second).count());
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));  // every stream started
    measuring = true;
    window("300 cameras streaming to viewers at other nodes (+30 at their own node)", [&] {
        long total = 0;
        for (const auto& viewer : viewers) {
            total += viewer->pictures.load();
        }
        return total;
    });
    measuring = false;
    {
        std::lock_guard guard(arrivalsLock);
        PrintDelays(
            "added delay of the hop through NATS (the same picture at the camera's node and at "
            "another)",
            hops);
    }
    long silent = 0;
    for (const auto& viewer : viewers) {
        silent += viewer->pictures.load() == 0 ? 1 : 0;
    }
    std::printf("viewers that got no picture: %ld of %zu\n", silent, viewers.size());
    if (std::getenv("OSTAVEL_BENCH_DEBUG")) {
        std::istringstream log(nodes[0]->Log());
        int shown = 0;
        for (std::string line; std::getline(log, line) && shown < 40;) {
            if (line.find("logged in from") == std::string::npos) {
                std::printf("%s\n", line.c_str());
                ++shown;
            }
        }
    }

    stop = true;
    for (auto& viewer : viewers) {
        viewer->reader.join();
    }
    viewers.clear();
    for (pid_t crowd : crowds) {
        ::kill(crowd, SIGTERM);
        ::waitpid(crowd, nullptr, 0);
    }
    for (int fd : reports) {
        ::close(fd);
    }
    for (auto& node : nodes) {
        node->Stop();
    }
    return 0;
}
