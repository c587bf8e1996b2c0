// The relay under the load of a small service: 1,000 cameras logged in with their keep-alives,
// 100 of them streaming a picture every 3 s to 5 viewers each (in-process viewers of the hub).
// The cameras run in a child process, so that the relay's CPU time and memory are this
// process's own. Bounded: the login, a settling time and one measuring window (60 s unless
// OSTAVEL_BENCH_SECONDS says otherwise).
//
// Figures: the relay's CPU in % of one core during the window, its resident memory per
// camera, and the CPU the login storm cost (the password hashes of 1,000 first logins).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/relay_server.h"
#include "camera_crowd.h"
#include "platform/log.h"
#include "process_figures.h"
#include "smtp_sink.h"  // FreeLoopbackPort

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCameras = 1000;
constexpr int kStreaming = 100;
constexpr int kViewersEach = 5;

// Sums user and system time over all threads of this process. RUSAGE_SELF leaves the child out, so
// the cameras' work is not in the figure. Seconds and microseconds are added apart: 3 s + 1 s and
// 600000 us + 700000 us give 4 + 1.3 = 5.3 s.
double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts instead of decoding or sending, so that a viewer adds next to nothing to the CPU figure.
// The counters are atomic because the benchmark thread reads them while pictures are still being
// delivered.
class CountingViewer : public ViewerSink {
  public:
    void OnPicture(const Picture& picture) override {
        ++pictures;
        bytes += picture.accessUnit->size();
    }
    void OnCameraOnline(int32_t, bool) override {}
    std::atomic<long> pictures{0};
    std::atomic<size_t> bytes{0};
};

void RelayLoad(benchmark::State& state) {
    const char* secondsText = std::getenv("OSTAVEL_BENCH_SECONDS");
    // Unset gives 60 s. A text that is no number makes atoi return 0, which is raised to 5 like
    // any smaller value, so the window is never empty and the division by its length holds.
    const int windowSeconds = secondsText ? std::max(5, std::atoi(secondsText)) : 60;
    for (auto _ : state) {
        SetLogThreshold(LogLevel::Warning);
        // The process id in the name keeps runs at the same time apart, and remove_all clears what
        // an earlier process with the same id may have left, so the relay starts without stored
        // cameras or passwords.
        const std::filesystem::path dataDir = std::filesystem::temp_directory_path() /
                                              ("ostavel-relay-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dataDir);
        CrowdSettings crowd;
        // Chosen before the fork, so that the child's copy of the settings and the relay's options
        // below name the same port.
        crowd.port = FreeLoopbackPort();
        crowd.cameras = kCameras;
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        // The fork comes before the relay exists: the child gets only the calling thread, and none
        // of the relay's memory or sockets.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            char go = 0;
            // Holds the cameras back until the relay listens. If the parent ends without writing,
            // the read returns 0, since the child has closed its own copy of the write end, and
            // the child exits too.
            if (::read(toChild[0], &go, 1) != 1) {
                _exit(1);
            }
            // The 30 minutes are only an upper bound; normally the parent's SIGTERM ends the
            // crowd. _exit then skips the exit handlers and stdio buffers inherited from the
            // parent.
            RunCameraCrowd(crowd, Clock::now() + std::chrono::minutes(30), fromChild[1]);
            _exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);

        // Taken before the relay is built, so the figure per camera also carries a share of the
        // relay's fixed memory and of the viewers: 20 MB before and 70 MB loaded give 50 * 1024 /
        // 1000 = 51.2 KB.
        const double baselineMb = ResidentMegabytesOf(::getpid());
        RelayOptions options;
        options.camera.bindAddress = "127.0.0.1";
        options.camera.port = crowd.port;
        options.web.httpPort = 0;
        options.dataDir = dataDir.string();
        RelayServer relay(options);
        std::string error;
        // The child still waits for its go byte here, so it is killed and reaped before leaving.
        if (!relay.Open(error)) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            state.SkipWithError(error.c_str());
            return;
        }
        relay.Start();
        // Read after Start, so that opening the database and ports is not charged to the logins.
        const double stormCpuStart = CpuSeconds();
        const auto stormStart = Clock::now();
        [[maybe_unused]] ssize_t written = ::write(toChild[1], "g", 1);
        char loggedIn = 0;
        // Blocks until the crowd reports that every camera has its login reply. It returns 0 if
        // the child ends first, which works because the parent closed its copy of that write end.
        // After an error the run still goes on to the teardown, which reaps the child.
        if (::read(fromChild[0], &loggedIn, 1) != 1) {
            state.SkipWithError("the cameras did not all log in");
        }
        const double loginSeconds =
            std::chrono::duration<double>(Clock::now() - stormStart).count();
        // The login replies can be in before the password work is finished, so the reply time is
        // taken above this wait and the CPU cost below it.
        relay.Passwords().WaitIdle(600000);
        const double stormCpu = CpuSeconds() - stormCpuStart;
        const double stormSeconds =
            std::chrono::duration<double>(Clock::now() - stormStart).count();
        const double idleMb = ResidentMegabytesOf(::getpid());

        std::vector<std::shared_ptr<CountingViewer>> viewers;
        std::vector<ViewerSubscription> subscriptions;
        // Takes the first 100 CIDs, 100000 to 100099 with the default firstCid, which makes 500
        // subscriptions. The other 900 cameras stay idle and only send keep-alives.
        for (int camera = 0; camera < kStreaming; ++camera) {
            for (int v = 0; v < kViewersEach; ++v) {
                auto viewer = std::make_shared<CountingViewer>();
                subscriptions.emplace_back(
                    relay.Viewers(), relay.Viewers().Subscribe(crowd.firstCid + camera, viewer,
                                                               "viewer" + std::to_string(v)));
                viewers.push_back(std::move(viewer));
            }
        }
        // Enough for a first keyframe: up to 3 s until the camera's next turn, then 4000 bytes in
        // four chunks with 1 s pauses, about 6 s together.
        std::this_thread::sleep_for(std::chrono::seconds(10));  // first pictures, settled

        auto delivered = [&] {
            long pictures = 0;
            for (const auto& viewer : viewers) {
                pictures += viewer->pictures.load();
            }
            return pictures;
        };
        // The counters run since the subscription, so the window's pictures are a difference of
        // two sums.
        const long picturesBefore = delivered();
        const double cpuBefore = CpuSeconds();
        const auto windowStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));
        const double cpu = CpuSeconds() - cpuBefore;
        // The measured length is the divisor, since a sleep may last longer than asked.
        const double wall = std::chrono::duration<double>(Clock::now() - windowStart).count();
        const long pictures = delivered() - picturesBefore;
        // Memory and the online count must be read before the teardown, which drops the viewers
        // and the cameras.
        const double loadedMb = ResidentMegabytesOf(::getpid());
        const size_t online = relay.Hub().OnlineCount();

        // The subscriptions refer to the relay's viewer side, so they go while it still runs. The
        // data directory is removed only after Stop, when the relay no longer works with its
        // files.
        subscriptions.clear();
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        relay.Stop();
        std::filesystem::remove_all(dataDir);

        // CPU time of all threads over wall time: 3 s in a 60 s window is 5 %, and several busy
        // threads can exceed 100 %.
        const double cpuPercent = 100.0 * cpu / wall;
        const double perCameraKb = (loadedMb - baselineMb) * 1024.0 / kCameras;
        std::printf(
            "relay load: %zu cameras online, %d streaming to %d viewers each\n"
            "  window %.0f s: relay CPU %.2f %% of one core; %ld pictures handed to viewers "
            "(%.1f a second)\n"
            "  resident memory: %.1f MB before, %.1f MB with the cameras idle, %.1f MB loaded: "
            "%.1f KB per camera\n"
            "  login of %d cameras: all answered in %.2f s; the password hashes took %.1f s of CPU "
            "over %.1f s\n",
            online, kStreaming, kViewersEach, wall, cpuPercent, pictures,
            static_cast<double>(pictures) / wall, baselineMb, idleMb, loadedMb, perCameraKb,
            kCameras, loginSeconds, stormCpu, stormSeconds);
        state.counters["cpu_percent"] = cpuPercent;
        state.counters["rss_mb"] = loadedMb;
        state.counters["rss_kb_per_camera"] = perCameraKb;
        state.counters["pictures_per_s"] = static_cast<double>(pictures) / wall;
        state.counters["online"] = static_cast<double>(online);
        ::close(toChild[1]);
        ::close(fromChild[0]);
    }
}

// One iteration, since each one forks a crowd and lasts a minute or more; the library would
// otherwise choose the count itself. Real time is reported because this thread mostly sleeps.
BENCHMARK(RelayLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
