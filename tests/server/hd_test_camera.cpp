// Cameras with HD for the browser tests and the benchmarks, until the camera program sends HD
// itself: each logs in to the relay, attaches its HD connection and plays a canned 640 x 480
// clip at 15 frames a second while it is asked to, every frame with the time it is sent as its
// capture time. With --alarm, the first camera then uploads one alarm, its two pictures at full
// size on the HD connection first ("alarm sent" once it went out).
//
//   ostavel_hd_test_camera --port 18001 [--cid 1000] [--password pw] [--cameras 1]
//                          [--fps 15] [--size 640x480] [--alarm owner@example.org]
//
// Prints "camera N: CID C" for each, then runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hd_camera_client.h"
#include "jpeg_pictures.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) {
    stopRequested = 1;
}

struct Arguments {
    int port = 18001;
    std::string cid;
    std::string password;
    int cameras = 1;
    int fps = 15;
    int width = 640;
    int height = 480;
    std::string alarmMailbox;
};

bool Parse(int argc, char** argv, Arguments& arguments) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port") {
            arguments.port = std::atoi(value);
        } else if (name == "--cid") {
            arguments.cid = value;
        } else if (name == "--password") {
            arguments.password = value;
        } else if (name == "--cameras") {
            arguments.cameras = std::atoi(value);
        } else if (name == "--fps") {
            arguments.fps = std::atoi(value);
        } else if (name == "--size") {
            if (std::sscanf(value, "%dx%d", &arguments.width, &arguments.height) != 2) {
                return false;
            }
        } else if (name == "--alarm") {
            arguments.alarmMailbox = value;
        } else {
            return false;
        }
    }
    return (argc % 2) == 1 && arguments.port > 0 && arguments.cameras > 0 && arguments.fps > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (!Parse(argc, argv, arguments)) {
        (void)std::fprintf(stderr,
                           "usage: %s --port N [--cid C] [--password P] [--cameras N] [--fps N] "
                           "[--size WxH] [--alarm MAILBOX]\n",
                           argv[0]);
        return 2;
    }
    (void)std::signal(SIGTERM, RequestStop);
    (void)std::signal(SIGINT, RequestStop);
    auto clip = std::make_shared<const HdClip>(
        MakeHdClip(arguments.width, arguments.height, 4 * arguments.fps, 2 * arguments.fps));
    if (clip->units.empty()) {
        (void)std::fprintf(stderr, "no H.264 encoder (libx264)\n");
        return 1;
    }
    std::vector<std::unique_ptr<HdCameraPlayer>> players;
    for (int i = 0; i < arguments.cameras; ++i) {
        const std::string cid = i == 0 ? arguments.cid : std::string();
        players.push_back(std::make_unique<HdCameraPlayer>(arguments.port, clip, arguments.fps, cid,
                                                           arguments.password));
        if (players.back()->Cid() <= 0) {
            (void)std::fprintf(stderr, "camera %d could not log in with HD\n", i);
            return 1;
        }
        (void)std::printf("camera %d: CID %d\n", i, players.back()->Cid());
        (void)std::fflush(stdout);
    }
    if (!arguments.alarmMailbox.empty()) {
        players.front()->QueueAlarm(
            arguments.alarmMailbox, MakeJpeg(60, arguments.width, arguments.height),
            MakeJpeg(190, arguments.width, arguments.height), MakeJpeg(60), MakeJpeg(190));
    }
    bool alarmTold = false;
    while (stopRequested == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!alarmTold && players.front()->AlarmsSent() > 0) {
            (void)std::printf("alarm sent\n");
            (void)std::fflush(stdout);
            alarmTold = true;
        }
    }
    for (auto& player : players) {
        player->Stop();
    }
    return 0;
}
