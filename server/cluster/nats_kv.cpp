/*
 * Keeps small values in a JetStream key-value bucket and turns libnats statuses into four answers
 * a caller can act on. Open binds to the bucket or makes it, and the object then owns the store
 * handle until it is destroyed. Reads and writes first ask the client whether it is connected, so
 * an outage is answered at once instead of after a wait. A revision from Get or from a write is
 * what Update expects back, which lets several nodes change one key without overwriting each
 * other. The client is held by reference and must outlive the bucket.
 */
#include "cluster/nats_kv.h"

#include "common/log_text.h"

namespace {

constexpr char kArea[] = "nats";

// libnats reports a failed compare-and-set as a generic error whose text names JetStream's
// "wrong last sequence"; the error code itself does not reach the key-value calls.
bool IsWrongLastSequence() {
    // libnats keeps the last error per thread, so this has to run on the thread of the failed call
    // and before any other libnats call there replaces the text.
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    return text != nullptr &&
           std::string_view(text).find("wrong last sequence") != std::string_view::npos;
}

}  // namespace

// Only a bucket that is not found is created; an existing one is used with the limits it already
// has, whatever settings says. On failure the result is null and error holds the reason; on
// success error is left alone.
std::unique_ptr<KvBucket> KvBucket::Open(NatsClient& client, const KvBucketSettings& settings,
                                         std::string& error) {
    kvStore* store = nullptr;
    natsStatus status = js_KeyValue(&store, client.JetStream(), settings.name.c_str());
    if (status == NATS_NOT_FOUND) {
        kvConfig config;
        kvConfig_Init(&config);
        // The config borrows these characters, so settings must stay unchanged until the create
        // call returns.
        config.Bucket = settings.name.c_str();
        config.Description = settings.description.c_str();
        // One revision per key: a newer write pushes out the older value, so there is no past
        // value to go back to.
        config.History = 1;
        // The library hands TTL to the stream's MaxAge as it is: nanoseconds.
        config.TTL = settings.maxAgeMs * 1000 * 1000;
        config.Replicas = settings.replicas;
        config.MaxValueSize = settings.maxValueBytes;
        config.StorageType = js_FileStorage;
        status = js_CreateKeyValue(&store, client.JetStream(), &config);
    }
    if (status != NATS_OK) {
        error =
            "cannot open the NATS key-value bucket " + settings.name + ": " + NatsErrorText(status);
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique here.
    return std::unique_ptr<KvBucket>(new KvBucket(client, store, settings.name));
}

KvBucket::~KvBucket() {
    kvStore_Destroy(store_);
}

// Both paths answer Unavailable; they differ in the log. An outage or a timeout passes silently,
// since each call would repeat it, while any other status leaves a warning with the bucket and
// key.
KvResult KvBucket::Failure(natsStatus status, const char* what, const std::string& key) {
    if (!client_.Connected() || status == NATS_CONNECTION_DISCONNECTED ||
        status == NATS_CONNECTION_CLOSED || status == NATS_TIMEOUT ||
        status == NATS_NO_RESPONDERS) {
        return KvResult::Unavailable;
    }
    Log(LogLevel::Warning, kArea, "%s %s/%s: %s", what, name_.c_str(), key.c_str(),
        NatsErrorText(status).c_str());
    return KvResult::Unavailable;
}

// A missing key is a normal answer and is not logged. out is written only on Done, so a caller
// keeps its old value after any other result.
KvResult KvBucket::Get(const std::string& key, KvValue& out) {
    if (!client_.Connected()) {
        return KvResult::Unavailable;
    }
    kvEntry* entry = nullptr;
    const natsStatus status = kvStore_Get(&entry, store_, key.c_str());
    if (status == NATS_NOT_FOUND) {
        return KvResult::NotFound;
    }
    if (status != NATS_OK) {
        return Failure(status, "get", key);
    }
    const auto* bytes = static_cast<const char*>(kvEntry_Value(entry));
    const int length = kvEntry_ValueLen(entry);
    // An entry with no bytes becomes an empty string, and the result is still Done. The bytes
    // belong to the entry and are copied before it is destroyed.
    out.value.assign(bytes != nullptr ? bytes : "", bytes != nullptr && length > 0 ? length : 0);
    out.revision = kvEntry_Revision(entry);
    kvEntry_Destroy(entry);
    return KvResult::Done;
}

KvResult KvBucket::Put(const std::string& key, std::string_view value, uint64_t* revision) {
    if (!client_.Connected()) {
        return KvResult::Unavailable;
    }
    // Kept in a local so that the caller's revision changes only when the write succeeded.
    uint64_t written = 0;
    const natsStatus status =
        kvStore_Put(&written, store_, key.c_str(), value.data(), static_cast<int>(value.size()));
    if (status != NATS_OK) {
        return Failure(status, "put", key);
    }
    if (revision != nullptr) {
        *revision = written;
    }
    return KvResult::Done;
}

KvResult KvBucket::Create(const std::string& key, std::string_view value, uint64_t* revision) {
    if (!client_.Connected()) {
        return KvResult::Unavailable;
    }
    uint64_t written = 0;
    const natsStatus status =
        kvStore_Create(&written, store_, key.c_str(), value.data(), static_cast<int>(value.size()));
    if (status != NATS_OK) {
        // Asked first, because the Get below is another libnats call and would replace the error
        // text.
        if (IsWrongLastSequence()) {
            return KvResult::Conflict;
        }
        // The library looks again for a deleted key after a failed create, and in a cluster
        // that second look can leave a bare "Error" instead of the reason: a key that is there
        // now was written by someone else first.
        KvValue existing;
        if (client_.Connected() && Get(key, existing) == KvResult::Done) {
            return KvResult::Conflict;
        }
        return Failure(status, "create", key);
    }
    if (revision != nullptr) {
        *revision = written;
    }
    return KvResult::Done;
}

// For example, a caller reads revision 7 and another node then writes revision 9: an Update with
// last = 7 gets Conflict, and the caller has to Get again and redo its change on the new value.
KvResult KvBucket::Update(const std::string& key, std::string_view value, uint64_t last,
                          uint64_t* revision) {
    if (!client_.Connected()) {
        return KvResult::Unavailable;
    }
    uint64_t written = 0;
    const natsStatus status = kvStore_Update(&written, store_, key.c_str(), value.data(),
                                             static_cast<int>(value.size()), last);
    if (status != NATS_OK) {
        if (IsWrongLastSequence()) {
            return KvResult::Conflict;
        }
        return Failure(status, "update", key);
    }
    if (revision != nullptr) {
        *revision = written;
    }
    return KvResult::Done;
}

KvResult KvBucket::Delete(const std::string& key) {
    if (!client_.Connected()) {
        return KvResult::Unavailable;
    }
    const natsStatus status = kvStore_Delete(store_, key.c_str());
    return status == NATS_OK ? KvResult::Done : Failure(status, "delete", key);
}

// An empty list means no matching key, no connection or a failed listing; the caller cannot tell
// these apart.
std::vector<std::string> KvBucket::Keys(std::string_view prefix) {
    std::vector<std::string> keys;
    if (!client_.Connected()) {
        return keys;
    }
    kvKeysList list{};
    if (kvStore_Keys(&list, store_, nullptr) == NATS_OK) {
        for (int i = 0; i < list.Count; ++i) {
            const std::string_view key = list.Keys[i];
            // rfind with position 0 tests the start of the key only, so "a.b" matches the prefix
            // "a." but "x.a.b" does not. An empty prefix matches every key.
            if (key.rfind(prefix, 0) == 0) {
                keys.emplace_back(key);
            }
        }
    }
    kvKeysList_Destroy(&list);
    return keys;
}
