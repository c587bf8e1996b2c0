// The file descriptors this process may open, shared out between the camera port and the web
// port: every connection is one, and a port that takes them all leaves the other none.
#pragma once

#include <cstddef>

// Kept free for the database, the mail connection, NATS and the log.
inline constexpr size_t kReservedDescriptors = 64;

struct DescriptorBudget {
    size_t limit = 0;  // the soft limit now
    size_t cameraConnections = 0;
    size_t browserConnections = 0;
    // Both caps fit within the limit as they were set.
    bool asSet = true;
};

// Raises the soft RLIMIT_NOFILE to the hard limit; the soft limit before in before.
size_t RaiseDescriptorLimit(size_t& before);

// Both caps as set when they fit within limit - kReservedDescriptors; otherwise what is there is
// shared in proportion to the caps, at least one connection each.
DescriptorBudget SplitDescriptors(size_t limit, size_t cameraCap, size_t browserCap);
