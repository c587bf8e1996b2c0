/*
 * Runs the registered benchmarks and then prints ratios between pairs of them. DeclareRatio fills
 * a shared list before main starts. During the run, KeepingReporter stores CPU times in
 * nanoseconds under each benchmark's name, and main looks up both names of each pair there once
 * the run is over. A missed goal changes only the printed text, not the exit status.
 */
#include "ratio_report.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Ratio {
    std::string title;
    std::string numerator;
    std::string denominator;
    double goal;
};

// The list is a function-local static, so it is built on first use and static initialisers in
// other source files can add to it in any order.
std::vector<Ratio>& Ratios() {
    static std::vector<Ratio> ratios;
    return ratios;
}

// Factor that brings a run's time to nanoseconds, so benchmarks reported in different units can be
// divided: 2.5 in microseconds becomes 2500.
double NanosecondsPer(benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond:
            return 1.0;
        case benchmark::kMicrosecond:
            return 1e3;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kSecond:
            return 1e9;
    }
    return 1.0;
}

// Shows the table as usual and keeps each benchmark's CPU time per iteration; of repeated
// runs the median aggregate wins.
class KeepingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            // The run name carries no aggregate suffix, so repetitions and their median share one
            // key.
            const std::string name = run.run_name.str();
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) {
                continue;
            }
            // Once a median is stored, later plain runs of that name can't replace it; without
            // one, the last plain run stays.
            if (median || medians_.count(name) == 0) {
                cpuNs_[name] = run.GetAdjustedCPUTime() * NanosecondsPer(run.time_unit);
                if (median) {
                    medians_[name] = true;
                }
            }
        }
    }

    const std::map<std::string, double>& CpuNs() const { return cpuNs_; }

  private:
    std::map<std::string, double> cpuNs_;
    std::map<std::string, bool> medians_;
};

}  // namespace

bool DeclareRatio(std::string title, std::string numerator, std::string denominator, double goal) {
    Ratios().push_back({std::move(title), std::move(numerator), std::move(denominator), goal});
    return true;
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bool printed = false;
    for (const Ratio& ratio : Ratios()) {
        const auto top = reporter.CpuNs().find(ratio.numerator);
        const auto bottom = reporter.CpuNs().find(ratio.denominator);
        // A benchmark that was filtered out or failed has no entry, so its ratio is left out.
        if (top == reporter.CpuNs().end() || bottom == reporter.CpuNs().end() ||
            bottom->second <= 0) {
            continue;
        }
        if (!printed) {
            std::printf("\nRatios (CPU time per iteration):\n");
            printed = true;
        }
        const double value = top->second / bottom->second;
        std::printf("  %-44s %6.2f", ratio.title.c_str(), value);
        // The unrounded value is compared: 0.504 against a goal of 0.50 prints as 0.50 but is NOT
        // met.
        if (ratio.goal > 0) {
            std::printf("  (goal at most %.2f: %s)", ratio.goal,
                        value <= ratio.goal ? "met" : "NOT met");
        }
        std::printf("   %s / %s\n", ratio.numerator.c_str(), ratio.denominator.c_str());
    }
    return 0;
}
