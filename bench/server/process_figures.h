// What the server benchmarks measure of a process and how they sum it up.
#pragma once

#include <sys/types.h>

#include <vector>

// CPU time (user and system) the process has used so far, from /proc/<pid>/stat.
double CpuSecondsOf(pid_t pid);
// Its resident memory now (VmRSS), in MiB; 0 when it cannot be read.
double ResidentMegabytesOf(pid_t pid);

struct Percentiles {
    double median = 0;
    double p95 = 0;
    double max = 0;
};
Percentiles PercentilesOf(std::vector<double> values);
// One line: "<what>, N pictures: median, 95 % and max" of the delays (in ms).
void PrintDelays(const char* what, const std::vector<double>& milliseconds);
