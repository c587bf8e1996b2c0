// Several relay nodes sharing cameras, viewers, alarms and mail through NATS.
#pragma once

#include <cstdint>
#include <string>

struct ClusterOptions {
    // nats://host:port (several comma-separated for a NATS cluster); empty: the relay runs
    // alone on its SQLite file.
    std::string natsServers;
    // This node's name in logs and in the records it writes; default: the host name.
    std::string nodeName;
    std::string natsCredentialsFile;
    // Copies NATS keeps of the relay's buckets and streams (3 in a cluster of three).
    int replicas = 1;
    // Advanced (tests): how often a watching node renews its lease on a camera, how long an
    // unrenewed lease holds, how long a mail may be taken before another node gets it
    // (0: the SMTP time limits and half a minute more), NATS reconnect pause.
    int leaseRenewMs = 5000;
    int leaseMs = 15000;
    int64_t mailAckWaitMs = 0;
    int reconnectWaitMs = 1000;

    bool Enabled() const { return !natsServers.empty(); }
};
