// The alarm pictures a relay keeps: alarms/<cid>/<date>/<time>-{before,after}.jpg under the
// data folder (and -{before,after}-full.jpg beside them when the camera sent them at full size),
// data folder, one index row in SQLite per alarm, and the retention that removes the oldest
// alarms beyond an age or a total size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "store/database.h"

// The two pictures of an alarm at the camera's own size (its HD connection's), when it sent
// them: the ones a person can be recognised in.
struct FullSizePictures {
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
    bool Present() const { return !before.empty() && !after.empty(); }
};

struct AlarmPictures {
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
    FullSizePictures full;

    // What they take in memory, the full-size pair included.
    size_t Bytes() const {
        return before.size() + after.size() + full.before.size() + full.after.size();
    }
};

// One stored alarm as the index knows it.
struct AlarmEntry {
    int64_t id = 0;
    int32_t cid = 0;
    int64_t atMs = 0;
    bool fullSize = false;  // its pictures are kept at full size too
};

// Which of an alarm's pictures (the numbers are the index's columns).
enum class AlarmPicture { Before = 0, After = 1, FullBefore = 2, FullAfter = 3 };

// An alarm's picture files, relative to the data folder; the full-size ones empty when none.
struct AlarmFiles {
    std::string before;
    std::string after;
    std::string fullBefore;
    std::string fullAfter;
    std::vector<std::string> All() const;
};

struct RetentionLimits {
    int64_t keepMs = int64_t{30} * 24 * 60 * 60 * 1000;
    int64_t keepBytes = int64_t{1024} * 1024 * 1024;
    // One camera's share of keepBytes: what one camera sends never removes another's alarms.
    int64_t keepBytesPerCamera = int64_t{256} * 1024 * 1024;
};

// Where alarms are kept and found again: this relay's disk (AlarmStore), or NATS for relay
// nodes that share their cameras (ClusterAlarms).
class AlarmShelf {
  public:
    virtual ~AlarmShelf() = default;
    // Keeps both pictures; the alarm's id, or nothing (logged) when they could not be kept.
    virtual std::optional<int64_t> Store(int32_t cid, int64_t atMs,
                                         const AlarmPictures& pictures) = 0;
    // A camera's alarms with ids below beforeId (0: from the newest on), newest first.
    virtual std::vector<AlarmEntry> List(int32_t cid, int64_t beforeId, int limit) = 0;
    // One picture of an alarm, only when that alarm belongs to this camera (and has it).
    virtual std::optional<std::vector<uint8_t>> LoadPicture(int64_t alarmId, int32_t cid,
                                                            AlarmPicture which) = 0;
    // Both pictures of an alarm; nothing when the alarm or a picture is gone.
    virtual std::optional<AlarmPictures> Load(int64_t alarmId) = 0;
};

class AlarmStore : public AlarmShelf {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    // Writes one new private file; 0 or an errno.
    using FileWriter = std::function<int(const std::filesystem::path&, std::span<const uint8_t>)>;

    AlarmStore(Database& database, std::filesystem::path dataDir, RetentionLimits limits,
               Clock nowMs, FileWriter writer);

    // Writes both pictures and their index row; the row's id, or nothing (logged, with the
    // reason) when they could not be kept: the pictures then exist only in the caller's memory.
    std::optional<int64_t> Store(int32_t cid, int64_t atMs, const AlarmPictures& pictures) override;
    // Both pictures of a stored alarm; nothing when the alarm or a file is gone.
    std::optional<AlarmPictures> Load(int64_t alarmId) override;
    // Removes alarms older than the age limit, then the oldest of each camera beyond its share
    // (of only that camera, when one is named), then the oldest until the total holds.
    // Returns how many were removed.
    int Prune(std::optional<int32_t> camera = std::nullopt);

    struct Totals {
        int64_t count = 0;
        int64_t bytes = 0;
    };
    Totals Measure();
    // A camera's stored alarms with ids below beforeId (0: from the newest on), newest first,
    // at most limit of them.
    std::vector<AlarmEntry> List(int32_t cid, int64_t beforeId, int limit) override;
    // One picture of an alarm, only when that alarm belongs to this camera.
    std::optional<std::vector<uint8_t>> LoadPicture(int64_t alarmId, int32_t cid,
                                                    AlarmPicture which) override;
    // Every stored alarm, oldest first.
    std::vector<AlarmEntry> All();
    // Removes one alarm with its pictures.
    bool Discard(int64_t alarmId);
    // The picture paths of an alarm, relative to the data folder.
    std::optional<AlarmFiles> Paths(int64_t alarmId);
    // Every picture path one camera's alarms name, relative to the data folder.
    std::set<std::string> FilesOf(int32_t cid);

  private:
    bool Remove(int64_t id, const AlarmFiles& files);
    // The bytes of every alarm, or of one camera's. Lock held.
    int64_t StoredBytes(std::optional<int32_t> camera);
    // Removes the oldest alarms (of every camera, or of one) while they hold more than limit
    // bytes in all; how many went. Lock held.
    int RemoveOldestBeyond(std::optional<int32_t> camera, int64_t limit);

    Database& database_;
    const std::filesystem::path dataDir_;
    const RetentionLimits limits_;
    Clock nowMs_;
    FileWriter writer_;
};
