// One JetStream key-value bucket (RAII over libnats' kvStore) with answers a caller can act
// on: a value and its revision, "no such key", "someone else wrote first" (compare-and-set),
// or "NATS is not reachable now".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/nats_client.h"

struct KvBucketSettings {
    std::string name;
    std::string description;
    // Values older than this are removed by NATS; 0: kept.
    int64_t maxAgeMs = 0;
    // Copies in a NATS cluster (1 for a single server, 3 for a cluster of three).
    int replicas = 1;
    int32_t maxValueBytes = 256 * 1024;
};

enum class KvResult { Done, NotFound, Conflict, Unavailable };

struct KvValue {
    std::string value;
    uint64_t revision = 0;
};

class KvBucket {
  public:
    // Binds to the bucket, or makes it when it does not exist yet.
    static std::unique_ptr<KvBucket> Open(NatsClient& client, const KvBucketSettings& settings,
                                          std::string& error);
    ~KvBucket();
    KvBucket(const KvBucket&) = delete;
    KvBucket& operator=(const KvBucket&) = delete;

    KvResult Get(const std::string& key, KvValue& out);
    // Writes whatever was there before.
    KvResult Put(const std::string& key, std::string_view value, uint64_t* revision = nullptr);
    // Only when the key does not exist (or was deleted): Conflict otherwise.
    KvResult Create(const std::string& key, std::string_view value, uint64_t* revision = nullptr);
    // Only when the key's latest revision is `last`: Conflict otherwise.
    KvResult Update(const std::string& key, std::string_view value, uint64_t last,
                    uint64_t* revision = nullptr);
    KvResult Delete(const std::string& key);
    // The keys that begin with prefix (a look at the whole bucket: for start-up, not per call).
    std::vector<std::string> Keys(std::string_view prefix);
    const std::string& Name() const { return name_; }
    bool Connected() const { return client_.Connected(); }

  private:
    KvBucket(NatsClient& owner, kvStore* opened, std::string bucketName)
        : client_(owner), store_(opened), name_(std::move(bucketName)) {}
    KvResult Failure(natsStatus status, const char* what, const std::string& key);

    NatsClient& client_;
    kvStore* store_;
    std::string name_;
};
