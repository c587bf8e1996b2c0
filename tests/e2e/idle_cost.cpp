// Measures the running program, not a test: the CPU time it takes while idle (file camera
// at five frames a second, logged in to a relay, nobody watching), and the time from exec
// to the window shown. Prints figures only.
//
//   e2e_idle_cost [seconds, default 60] [start-up runs, default 5]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "support/fake_relay_server.h"

namespace {

using namespace e2e;

// utime + stime of the process, in clock ticks.
long long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one point from which fields can be counted. A file that cannot be read has none and
    // gives -1.
    const size_t end = content.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    // Skipping ") " makes the state letter the first token, which is why the count starts at 3.
    std::istringstream fields(content.substr(end + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && (fields >> field); ++number) {
        if (number == 14) {
            utime = std::atoll(field.c_str());
        } else if (number == 15) {
            stime = std::atoll(field.c_str());
        }
    }
    return utime + stime;
}

// Diagonal stripes that wrap at 256: x = 100, y = 0 gives 300 & 0xFF = 44, so the pixel is {44,
// 211, 128}.
Rgb Pattern(int x, int y) {
    const uint8_t v = static_cast<uint8_t>((x * 3 + y * 5) & 0xFF);
    return {v, static_cast<uint8_t>(255 - v), 128};
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number reads as 0 and is raised to 1, which keeps the measured interval
    // above zero for the division. Zero start-up runs is allowed and skips the second measurement.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int startRuns = argc > 2 ? std::max(0, std::atoi(argv[2])) : 5;

    TempFolder dir;
    const auto program = CopyProgram(dir.Path());
    WriteFile(dir / "camera.bgr", BottomUpBgrFrame(Pattern));
    const std::map<std::string, std::string> baseEnv = {
        {"OSTAVEL_CAMERA", "file:" + (dir / "camera.bgr").string()},
        {"OSTAVEL_RELAY_HOST", "127.0.0.1"},
    };

    {
        FakeRelayServer relay;
        auto env = baseEnv;
        env["OSTAVEL_RELAY_PORT"] = std::to_string(relay.Port());
        ProgramRun run(program, dir.Path(), env);
        // The first record shows that the program has connected, so connecting is not counted as
        // idling.
        if (!relay.WaitForRecords(1, 15000)) {
            (void)std::fprintf(stderr, "no login within 15 s\n");
            return 1;
        }
        // Let start-up settle before counting.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long long before = CpuTicks(run.Pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const long long after = CpuTicks(run.Pid());
        // The wall time is measured, since a sleep may last longer than asked.
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // At 100 ticks a second, a difference of 30 ticks is 0.30 s, or 0.50 % of one core over 60
        // s.
        const double cpu =
            static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
        std::printf("idle: %.2f s CPU over %.1f s = %.2f %% of one core (still running: %s)\n", cpu,
                    wall, 100.0 * cpu / wall, run.Running() ? "yes" : "no");
        run.TerminateCleanly();
    }

    std::vector<double> startups;
    for (int i = 0; i < startRuns; ++i) {
        FakeRelayServer relay;
        auto env = baseEnv;
        env["OSTAVEL_RELAY_PORT"] = std::to_string(relay.Port());
        env["OSTAVEL_STARTUP_TIMING"] = "1";
        env["OSTAVEL_QUIT_AFTER_SHOW"] = "1";
        ProgramRun run(program, dir.Path(), env);
        // The exit comes first so that the timing line is already in stderr when it is read.
        run.WaitExit(15000);
        const std::string err = run.Stderr();
        const size_t at = err.find("startup: ");
        // A run without the line is left out, so the printed count can be below the number asked
        // for.
        if (at != std::string::npos) {
            // 9 is the length of "startup: "; atof stops at the first character after the number.
            startups.push_back(std::atof(err.c_str() + at + 9));
        }
    }
    if (!startups.empty()) {
        // Sorted, the ends are minimum and maximum. Index size / 2 is the middle of five runs, and
        // the upper of the two middle ones for an even count.
        std::sort(startups.begin(), startups.end());
        std::printf(
            "start-up to window shown: median %.1f ms, min %.1f ms, max %.1f ms (%zu runs)\n",
            startups[startups.size() / 2], startups.front(), startups.back(), startups.size());
    }
    return 0;
}
