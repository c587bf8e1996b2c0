// The alarms of relay nodes that share their cameras, kept in NATS so that every node lists
// them and shows their pictures, also after the node that took them is gone:
//
//   stream OSTAVEL_ALARMS        one message per alarm on ostavel.alarmpic.<cid>: the time and
//                                both pictures (and the full-size pair when the camera sent
//                                it); the alarm's id is its stream sequence. The
//                                stream's age and size limits are the retention.
//   bucket ostavel_alarms        list.<cid>: the camera's alarm ids with their times, newest
//                                first, for the alarm list
//   subject ostavel.alarm.<cid>  "an alarm was stored", for the open pages at every node
//
// While NATS is away an alarm is stored on this node's disk (AlarmStore) under an id from
// kLocalAlarmIdBase on, listed and shown by this node, and moved into NATS when it is back.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "cluster/nats_kv.h"
#include "cluster/nats_stream.h"
#include "store/alarm_store.h"

inline constexpr int64_t kLocalAlarmIdBase = 1'000'000'000'000'000;

class ClusterAlarms : public AlarmShelf {
  public:
    using Clock = std::function<int64_t()>;
    ClusterAlarms(NatsClient& client, KvBucket& index, AlarmStore& local, RetentionLimits limits,
                  Clock nowMs);

    // The stream with the retention limits; false and a message when it cannot be made.
    bool Open(int replicas, std::string& error);

    std::optional<int64_t> Store(int32_t cid, int64_t atMs, const AlarmPictures& pictures) override;
    std::vector<AlarmEntry> List(int32_t cid, int64_t beforeId, int limit) override;
    std::optional<std::vector<uint8_t>> LoadPicture(int64_t alarmId, int32_t cid,
                                                    AlarmPicture which) override;
    std::optional<AlarmPictures> Load(int64_t alarmId) override;

    // NATS is back: the alarms stored on this node meanwhile move into NATS. Returns the ids
    // they had here and have now (for the mails that name them).
    std::map<int64_t, int64_t> MoveLocalAlarms();

  private:
    // Into the stream and the camera's list; the new id or 0.
    int64_t Publish(int32_t cid, int64_t atMs, const AlarmPictures& pictures,
                    const std::string& messageId);
    std::optional<std::pair<int32_t, AlarmPictures>> Fetch(int64_t alarmId);

    NatsClient& client_;
    KvBucket& index_;
    AlarmStore& local_;
    const RetentionLimits limits_;
    Clock nowMs_;
    std::mutex moveLock_;
    int64_t maxMessageBytes_ = 16 + 2 * 32768;
};

// The bytes of one alarm message: "OSA1", the time (8 bytes), the first picture's length (4
// bytes, big-endian), the first and the second picture. With the full-size pair: "OSA2", the
// time, the lengths of the first three pictures, then the four (small before, small after,
// full before, full after).
std::vector<uint8_t> PackAlarmMessage(int64_t atMs, const AlarmPictures& pictures);
std::optional<std::pair<int64_t, AlarmPictures>> UnpackAlarmMessage(std::span<const uint8_t> bytes);
