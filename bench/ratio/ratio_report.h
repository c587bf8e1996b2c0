// A main for benchmark programs that also compares pairs of benchmarks: after the usual table
// it prints each declared ratio (CPU time per iteration, the median when repeated) and whether
// it is within its goal.
#pragma once

#include <string>

// Declares "numerator / denominator should be at most goal" (goal <= 0: no goal, only shown).
// Call before main runs, e.g. from a static initialiser beside the BENCHMARK lines.
bool DeclareRatio(std::string title, std::string numerator, std::string denominator, double goal);
