// JetStream streams as this relay uses them: made when missing, messages published with the
// server's acknowledgement (and a message id against duplicates), read back by sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cluster/nats_client.h"

struct StreamSettings {
    std::string name;
    std::vector<std::string> subjects;
    jsRetentionPolicy retention = js_LimitsPolicy;
    int64_t maxAgeMs = 0;   // 0: no limit
    int64_t maxBytes = -1;  // -1: no limit
    int replicas = 1;
    int32_t maxMessageBytes = 256 * 1024;
};

// Makes the stream, or brings the limits of an existing one up to date.
bool EnsureStream(NatsClient& client, const StreamSettings& settings, std::string& error);
// The stream sequence the server stored the message under; 0 when it did not (NATS away, or
// no answer in time). A message id already stored answers with the first one's sequence.
uint64_t PublishToStream(NatsClient& client, const std::string& subject,
                         std::span<const uint8_t> data, const std::string& messageId = {});
// The stored message, or nothing (gone, or NATS away).
NatsMessage StreamMessage(NatsClient& client, const std::string& stream, uint64_t sequence);
// The oldest sequence the stream still holds and its message count; nothing when unknown.
struct StreamState {
    uint64_t firstSequence = 0;
    uint64_t messages = 0;
};
std::optional<StreamState> StreamStateOf(NatsClient& client, const std::string& stream);
