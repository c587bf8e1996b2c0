/*
 * Raises the soft descriptor limit to the hard one and divides a limit between camera and browser
 * connections, cutting both in proportion when their caps do not fit.
 */
#include "app/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace {

// Unlimited becomes 1,048,576, a number the split can reckon with.
size_t AsCount(rlim_t value) {
    return value == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(value);
}

}  // namespace

size_t RaiseDescriptorLimit(size_t& before) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        before = 1024;
        return before;
    }
    before = AsCount(limit.rlim_cur);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return AsCount(limit.rlim_cur);
}

DescriptorBudget SplitDescriptors(size_t limit, size_t cameraCap, size_t browserCap) {
    DescriptorBudget budget;
    budget.limit = limit;
    // A limit of 1024 leaves 960. At 128 or less half is taken instead, so 100 leaves 50.
    const size_t available = std::max<size_t>(
        limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors : limit / 2, 2);
    if (cameraCap + browserCap <= available) {
        budget.cameraConnections = cameraCap;
        budget.browserConnections = browserCap;
        return budget;
    }
    budget.asSet = false;
    const double cameraShare =
        static_cast<double>(cameraCap) / static_cast<double>(cameraCap + browserCap);
    // With 960 available, caps of 3000 and 1000 give 720 and 240. The clamp leaves at least one
    // for the browsers.
    budget.cameraConnections = std::clamp<size_t>(
        static_cast<size_t>(static_cast<double>(available) * cameraShare), 1, available - 1);
    budget.browserConnections = available - budget.cameraConnections;
    budget.cameraConnections = std::min(budget.cameraConnections, cameraCap);
    budget.browserConnections = std::min(budget.browserConnections, browserCap);
    return budget;
}
