/*
 * Reads a process's CPU time and memory from Linux's /proc, so that a benchmark can measure
 * another process as well as its own, and reduces a list of delays to three figures.
 */
#include "process_figures.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

double CpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The fields after the program's name, which may hold spaces, start at the third.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // Reading starts at field 3, so i is the field's number in the file. At 100 ticks a second,
    // 250 + 50 ticks are 3 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {  // utime, stime
            ticks += std::stol(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ResidentMegabytesOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The kernel gives the value in kB.
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

Percentiles PercentilesOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) {
        return {};
    }
    // The indexes stay below the size: 60 values give 30 and 57.
    return {values[values.size() / 2], values[values.size() * 95 / 100], values.back()};
}

void PrintDelays(const char* what, const std::vector<double>& milliseconds) {
    const Percentiles figures = PercentilesOf(milliseconds);
    std::printf("%s, %zu pictures: median %.2f ms, 95%% %.2f ms, max %.2f ms\n", what,
                milliseconds.size(), figures.median, figures.p95, figures.max);
}
