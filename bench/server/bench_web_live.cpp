// The web viewer's live path, measured on the real build/ostavel-relay: how long after the
// camera's last chunk of a picture the JPEG frame is on a viewer's WebSocket, and the relay's
// CPU for 100 viewers of one camera at the camera's pace (a picture every 3 s) and faster.
// Prints its figures; OSTAVEL_BENCH_SECONDS sets the length of each CPU window (default 30).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "camera_client.h"
#include "media/h264_encoder.h"
#include "process_figures.h"
#include "relay_process.h"
#include "test_relay.h"
#include "web_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames like the demo scene's: a gradient with a moving bright spot.
std::vector<uint8_t> SceneFrame(int step) {
    std::vector<uint8_t> frame(size_t{176} * 144 * 2);
    for (int y = 0; y < 144; ++y) {
        for (int x = 0; x < 176; ++x) {
            const int dx = x - (20 + step * 5) % 150;
            const int dy = y - 40;
            const int luma = dx * dx + dy * dy < 80 ? 235 : 60 + x / 2 + (y > 100 ? -30 : 0);
            frame[static_cast<size_t>(y * 176 + x) * 2] = static_cast<uint8_t>(luma);
            frame[static_cast<size_t>(y * 176 + x) * 2 + 1] = 128;
        }
    }
    return frame;
}

}  // namespace

int main() {
    // Each figure shows as soon as it is measured; a failure leaves the usual buffering.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int windowSeconds =
        std::getenv("OSTAVEL_BENCH_SECONDS") ? std::atoi(std::getenv("OSTAVEL_BENCH_SECONDS")) : 30;
    ScratchDir dir;
    RelayProcess relay(dir.Path() / "data", 0, {}, dir.Path() / "relay");
    if (!relay.Listening() || relay.HttpPort() == 0) {
        (void)std::fprintf(stderr, "the relay did not start: %s\n", relay.Log().c_str());
        return 1;
    }
    CameraClient camera(relay.Port());
    if (camera.LogIn("1000", "pw") != 1000) {
        (void)std::fprintf(stderr, "the camera could not log in\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the password's hash
    WebClient browser(relay.HttpPort());
    if (browser.LogIn("1000", "pw").status != 200) {
        (void)std::fprintf(stderr, "the viewer could not log in\n");
        return 1;
    }
    H264Encoder encoder(EncoderInput::Yuy2);
    int step = 0;
    const auto nextPicture = [&] {
        const std::vector<uint8_t> frame = SceneFrame(step++);
        int length = 0;
        const uint8_t* bytes = encoder.Encode(frame.data(), length);
        return std::vector<uint8_t>(bytes, bytes + std::max(length, 0));
    };
    // Sends a picture's chunks; returns when the last one went out.
    const auto sendPicture = [&](int32_t socketID, const std::vector<uint8_t>& picture) {
        auto chunk = picture.begin();
        while (picture.end() - chunk > 1024) {
            camera.SendChunk(socketID, false, std::vector<uint8_t>(chunk, chunk + 1024));
            chunk += 1024;
        }
        camera.SendChunk(socketID, true, std::vector<uint8_t>(chunk, picture.end()));
        return Clock::now();
    };

    std::vector<std::unique_ptr<LiveClient>> viewers;
    viewers.push_back(
        std::make_unique<LiveClient>(relay.HttpPort(), browser.sessionCookie, browser.Origin()));
    int32_t socketID = 0;
    for (int i = 0; i < 10 && socketID == 0; ++i) {
        const auto record = camera.ReadRecord();
        if (record && record->Is(RelayMessageType::StartStream)) {
            socketID = record->socketID;
        }
    }
    if (socketID == 0) {
        (void)std::fprintf(stderr, "no StartStream\n");
        return 1;
    }

    // 1. Latency with one viewer.
    std::vector<double> latencies;
    for (int p = 0; p < 60; ++p) {
        const std::vector<uint8_t> picture = nextPicture();
        const auto sent = sendPicture(socketID, picture);
        const auto frame = viewers[0]->NextPicture(5000);
        if (!frame || frame->kind != 1) {
            (void)std::fprintf(stderr, "picture %d did not arrive\n", p);
            return 1;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PrintDelays("last chunk -> JPEG on the WebSocket, 1 viewer", latencies);

    // 2. 100 viewers: each reads on its own thread; the latency to the last of them.
    for (int i = 1; i < 100; ++i) {
        viewers.push_back(std::make_unique<LiveClient>(relay.HttpPort(), browser.sessionCookie,
                                                       browser.Origin()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int64_t>> lastArrivalNs(viewers.size());
    std::vector<std::atomic<int>> arrived(viewers.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < viewers.size(); ++i) {
        readers.emplace_back([&, i] {
            while (!stop) {
                const auto frame = viewers[i]->NextPicture(4500);
                if (!frame) {
                    return;
                }
                lastArrivalNs[i] = Clock::now().time_since_epoch().count();
                ++arrived[i];
            }
        });
    }
    // Readers first take what the earlier part left; wait until they are quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> fanOut;
    for (int p = 0; p < 20; ++p) {
        std::vector<int> before(viewers.size());
        for (size_t i = 0; i < viewers.size(); ++i) {
            before[i] = arrived[i];
        }
        const auto sent = sendPicture(socketID, nextPicture());
        const auto until = Clock::now() + std::chrono::seconds(5);
        bool all = false;
        while (!all && Clock::now() < until) {
            all = true;
            for (size_t i = 0; i < viewers.size(); ++i) {
                all = all && arrived[i] > before[i];
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        int64_t latest = 0;
        for (size_t i = 0; i < viewers.size(); ++i) {
            latest = std::max<int64_t>(latest, lastArrivalNs[i]);
        }
        fanOut.push_back(static_cast<double>(latest - sent.time_since_epoch().count()) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    PrintDelays("last chunk -> JPEG on the last of 100 viewers' WebSockets", fanOut);

    // 3. The relay's CPU: 100 viewers at the camera's pace, and at 10 pictures a second.
    const auto cpuWindow = [&](int intervalMs) {
        const double cpuBefore = CpuSecondsOf(relay.Process().Pid());
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(windowSeconds);
        int pictures = 0;
        while (Clock::now() < end) {
            sendPicture(socketID, nextPicture());
            ++pictures;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(intervalMs * pictures));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = CpuSecondsOf(relay.Process().Pid()) - cpuBefore;
        std::printf(
            "relay CPU, 100 viewers, a picture every %d ms for %.0f s: %.2f%% of one core "
            "(%.3f ms per picture to all 100)\n",
            intervalMs, seconds, 100.0 * cpu / seconds, 1000.0 * cpu / pictures);
    };
    cpuWindow(3000);
    cpuWindow(100);
    // Each reader ends when its next read finds nothing in time.
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    viewers.clear();
    relay.Stop();
    return 0;
}
