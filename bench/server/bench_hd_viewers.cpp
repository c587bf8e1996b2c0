// The HD live path on the real build/ostavel-relay: 10 cameras sending 640 x 480 at 15 frames a
// second (the canned clip of the tests, as the camera's HD encoder makes it), 100 web viewers
// that decode it themselves (10 a camera), each reading its WebSocket on a thread of its own.
// Prints the relay's CPU (share of one core) and memory with the cameras alone and with the
// viewers, what that makes per viewer, the frames a viewer got a second, the delay from a
// frame's capture to its arrival on a viewer's socket, and the decoders open (none are needed
// for such viewers). Then the same for 10 viewers of one camera that take JPEGs (one decoder).
// OSTAVEL_BENCH_SECONDS sets the length of each window (default 20).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hd_camera_client.h"
#include "process_figures.h"
#include "relay_process.h"
#include "test_relay.h"
#include "web_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Window {
    double cpuPercent = 0;
    double megabytes = 0;
};

// The relay's CPU over `seconds` and its memory at the end.
Window Measure(RelayProcess& relay, int seconds) {
    const double cpuBefore = CpuSecondsOf(relay.Process().Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return Window{100.0 * (CpuSecondsOf(relay.Process().Pid()) - cpuBefore) / elapsed,
                  ResidentMegabytesOf(relay.Process().Pid())};
}

uint64_t MetricOf(const std::string& metrics, const std::string& name) {
    const std::string line = "\n" + name + " ";
    const size_t at = metrics.find(line);
    return at == std::string::npos ? 0 : std::stoull(metrics.substr(at + line.size()));
}

// Viewers that read on threads of their own and note what they got.
class Viewers {
  public:
    void Add(std::unique_ptr<LiveClient> client) { clients_.push_back(std::move(client)); }
    void Start() {
        for (auto& client : clients_) {
            threads_.emplace_back([this, live = client.get()] {
                while (!stop_) {
                    const auto frame = live->NextPicture(2000);
                    if (!frame) {
                        continue;
                    }
                    ++frames_;
                    if (frame->captureUs > 0) {
                        const double delayMs =
                            static_cast<double>(WallClockUs() - frame->captureUs) / 1000.0;
                        std::lock_guard guard(lock_);
                        if (delays_.size() < 200000) {
                            delays_.push_back(delayMs);
                        }
                    }
                }
            });
        }
    }
    void Stop() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
        clients_.clear();  // their pages close
    }
    uint64_t TakeFrames() { return frames_.exchange(0); }
    std::vector<double> TakeDelays() {
        std::lock_guard guard(lock_);
        return std::exchange(delays_, {});
    }
    size_t Count() const { return clients_.size(); }

  private:
    std::vector<std::unique_ptr<LiveClient>> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> frames_{0};
    std::mutex lock_;
    std::vector<double> delays_;
};

std::unique_ptr<LiveClient> Viewer(int httpPort, int32_t cid, const std::string& video) {
    WebClient browser(httpPort);
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (browser.LogIn(std::to_string(cid), "pw").status == 200) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the password's hash
    }
    auto live = std::make_unique<LiveClient>(httpPort, browser.sessionCookie, browser.Origin());
    live->NextTextWith("\"online\":true", 5000);
    live->Send("{\"video\":\"" + video + "\"}");
    return live;
}

}  // namespace

int main() {
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int seconds =
        std::getenv("OSTAVEL_BENCH_SECONDS") ? std::atoi(std::getenv("OSTAVEL_BENCH_SECONDS")) : 20;
    ScratchDir dir;
    RelayProcess relay(dir.Path() / "data", 0, {"--log-level", "info", "--threads", "2"},
                       dir.Path() / "relay");
    if (!relay.Listening() || relay.HttpPort() == 0) {
        (void)std::fprintf(stderr, "the relay did not start: %s\n", relay.Log().c_str());
        return 1;
    }
    const auto clip = std::make_shared<const HdClip>(MakeHdClip(640, 480, 60, 30));
    size_t clipBytes = 0;
    for (const HdAccessUnit& unit : clip->units) {
        clipBytes += unit.bytes.size();
    }
    (void)std::printf(
        "clip: 640 x 480, %zu frames, a keyframe every 30, %.0f kbit/s at 15 a second\n",
        clip->units.size(),
        8.0 * static_cast<double>(clipBytes) / static_cast<double>(clip->units.size()) * 15 / 1000);
    std::vector<std::unique_ptr<HdCameraPlayer>> cameras;
    for (int i = 0; i < 10; ++i) {
        cameras.push_back(std::make_unique<HdCameraPlayer>(relay.Port(), clip, 15, "", "pw"));
        if (cameras.back()->Cid() <= 0) {
            (void)std::fprintf(stderr, "camera %d could not attach HD\n", i);
            return 1;
        }
    }
    const Window idle = Measure(relay, seconds);
    (void)std::printf("10 HD cameras, no viewer: relay CPU %.2f%% of one core, %.1f MiB\n",
                      idle.cpuPercent, idle.megabytes);

    Viewers viewers;
    for (int i = 0; i < 100; ++i) {
        viewers.Add(Viewer(relay.HttpPort(), cameras[static_cast<size_t>(i % 10)]->Cid(), "hd"));
    }
    viewers.Start();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // held frames and the first ones
    viewers.TakeFrames();
    viewers.TakeDelays();
    const Window watched = Measure(relay, seconds);
    const uint64_t frames = viewers.TakeFrames();
    const Percentiles delays = PercentilesOf(viewers.TakeDelays());
    WebClient probe(relay.HttpPort());
    const std::string metrics = probe.Get("/metrics").body;
    (void)std::printf("100 HD viewers over 10 cameras: relay CPU %.2f%% of one core, %.1f MiB\n",
                      watched.cpuPercent, watched.megabytes);
    (void)std::printf("  per viewer: %.3f%% of one core, %.0f KiB\n",
                      (watched.cpuPercent - idle.cpuPercent) / 100.0,
                      (watched.megabytes - idle.megabytes) * 1024.0 / 100.0);
    (void)std::printf("  frames a viewer got: %.1f a second (the cameras send 15)\n",
                      static_cast<double>(frames) / 100.0 / seconds);
    (void)std::printf(
        "  capture -> a viewer's socket: median %.1f ms, 95 %% %.1f ms, max %.1f ms\n",
        delays.median, delays.p95, delays.max);
    (void)std::printf(
        "  decoders open: %llu; frames dropped: %llu\n",
        static_cast<unsigned long long>(MetricOf(metrics, "ostavel_hd_decoders")),
        static_cast<unsigned long long>(MetricOf(metrics, "ostavel_hd_frames_dropped_total")));
    viewers.Stop();

    // Browsers without a decoder of their own: one decoder for the camera, JPEGs five a second.
    Viewers jpegViewers;
    for (int i = 0; i < 10; ++i) {
        jpegViewers.Add(Viewer(relay.HttpPort(), cameras[0]->Cid(), "hdjpeg"));
    }
    jpegViewers.Start();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    jpegViewers.TakeFrames();
    const Window decoding = Measure(relay, seconds);
    const uint64_t jpegs = jpegViewers.TakeFrames();
    const std::string after = probe.Get("/metrics").body;
    (void)std::printf(
        "10 JPEG viewers of one HD camera (and the 100 gone): relay CPU %.2f%% of one "
        "core, %.1f MiB, %.1f JPEGs a viewer a second, %llu decoder(s)\n",
        decoding.cpuPercent, decoding.megabytes, static_cast<double>(jpegs) / 10.0 / seconds,
        static_cast<unsigned long long>(MetricOf(after, "ostavel_hd_decoders")));
    jpegViewers.Stop();
    cameras.clear();
    relay.Stop();
    return 0;
}
