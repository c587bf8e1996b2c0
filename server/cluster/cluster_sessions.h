// The web viewer's sessions shared by every relay node, in the NATS key-value bucket
// ostavel_sessions (values expire with the session lifetime): a session opened at one node is
// good at every other. Only the token's hash is kept, with the camera, the end and the stamp
// of the camera's password hash (a new password ends the session, whichever node it reached).
//
// The node remembers the sessions it has seen, so that its own viewers keep watching while
// NATS is away; a session opened meanwhile is written to the bucket when NATS is back.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "cluster/nats_kv.h"
#include "store/camera_registry.h"
#include "store/web_session_store.h"

class ClusterSessions : public SessionStore {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    ClusterSessions(KvBucket& bucket, CameraRegistry& registry, int64_t lifetimeMs, Clock nowMs);

    std::optional<std::string> Create(int32_t cid, const std::string& passwordHash) override;
    std::optional<WebSession> Find(std::string_view token) override;
    void Revoke(std::string_view token) override;
    int Prune() override;
    int64_t LifetimeMs() const override { return lifetimeMs_; }
    // NATS is back: sessions opened while it was away go into the bucket.
    void WriteBack();

  private:
    struct Stored {
        int32_t cid = 0;
        int64_t expiresMs = 0;
        std::string stamp;
    };
    void Remember(const std::string& hash, const Stored& stored);
    void Forget(const std::string& hash);

    KvBucket& bucket_;
    CameraRegistry& registry_;
    const int64_t lifetimeMs_;
    Clock nowMs_;
    std::mutex lock_;
    std::map<std::string, Stored> seen_;  // by token hash
    std::set<std::string> unwritten_;
};
