// The CID registry shared by every relay node, in the NATS key-value bucket ostavel_cameras:
//
//   cam.<cid>     first and last seen, the Argon2id hash of the viewing password (never the
//                 password); a new CID is drawn at random and reserved by creating its key
//                 (compare-and-set: kvStore_Create), so two nodes never hand out one CID
//   online.<cid>  the node the camera is connected to now, and since when
//
// Every write goes to the node's own SQLite registry as well: while NATS is away the node
// keeps its cameras (known CIDs log in; a new CID waits for NATS, since only the bucket can
// say which are free), and what changed meanwhile is written to the bucket when it is back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cluster/nats_kv.h"
#include "store/camera_registry.h"
#include "store/cid_draw.h"
#include "store/cid_registry.h"

class ClusterRegistry : public CameraRegistry {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    ClusterRegistry(KvBucket& bucket, CidRegistry& local, std::string nodeName, Clock nowMs,
                    CidDraw draw = DrawCid);

    int32_t Assign() override;
    ClaimResult Claim(int32_t cid) override;
    void Seen(int32_t cid) override;
    void StorePasswordHash(int32_t cid, const std::string& hash) override;
    std::optional<CameraEntry> Find(int32_t cid) override;

    // The camera is connected to this node now / no longer (only a record naming this node
    // is removed: the camera may have moved on).
    void MarkOnline(int32_t cid);
    void MarkOffline(int32_t cid);
    // The node this camera is connected to, as the bucket says; empty when none.
    std::string OnlineNode(int32_t cid);
    // At start: online records an earlier run of this node left (it was killed) are removed.
    size_t ForgetOwnOnlineRecords();
    // NATS is back: what changed while it was away goes into the bucket.
    void WriteBack();

  private:
    // Applies change to cam.<cid> with compare-and-set, retried on conflicts; false when the
    // bucket could not be written (NotFound when the camera is not there).
    KvResult Change(int32_t cid, const std::function<void(CameraEntry&)>& change);
    KvResult Insert(const CameraEntry& entry);
    void Later(int32_t cid);

    KvBucket& bucket_;
    CidRegistry& local_;
    const std::string nodeName_;
    Clock nowMs_;
    CidDraw draw_;
    std::mutex pendingLock_;
    std::set<int32_t> pending_;  // changed while NATS was away
};

std::string CameraKey(int32_t cid);
std::string CameraRecordText(const CameraEntry& entry);
std::optional<CameraEntry> ParseCameraRecord(int32_t cid, std::string_view text);
