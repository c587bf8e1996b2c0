// Room on the disk for the alarm pictures under record/.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

// The size of a file system and what of it a user may still write.
struct FileSystemSpace {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;
};

// Asks about the file system that holds path; nothing when it cannot be asked.
using SpaceProbe = std::function<std::optional<FileSystemSpace>(const std::string& path)>;

// The system's answer (statvfs, the space left to users that are not root).
std::optional<FileSystemSpace> FileSystemSpaceAt(const std::string& path);

// What the alarm recording asks before it writes an alarm's pictures into record/: one call,
// on whichever thread the pictures are written (one thread at a time), with no state of the
// recording in it.
class RecordSpace {
  public:
    virtual ~RecordSpace() = default;
    // Room for `bytes` more pictures in record/, made by removing the oldest alarm folders
    // when needed (never `currentFolder`, the alarm's own). False when there is no room even
    // so: the pictures are then not written.
    virtual bool MakeRoom(const std::string& currentFolder, uint64_t bytes) = 0;
};

// The rule: the file system keeps at least max(200 MB, 2 %) free, and the alarm folders in
// record/ hold at most their quota. Only the recording's own alarm folders are ever removed
// (by their name pattern, real folders of this user, never through a link); and none is
// removed when removing all of them would still not make room.
class RecordSpaceGuard : public RecordSpace {
  public:
    static constexpr uint64_t kMinimumFreeBytes = 200ull * 1024 * 1024;
    static constexpr uint64_t kMinimumFreePercent = 2;
    static constexpr uint64_t kDefaultQuotaBytes = 2048ull * 1024 * 1024;

    // recordRoot: the record/ folder, ending with '/'.
    RecordSpaceGuard(std::string recordRoot, uint64_t quotaBytes,
                     SpaceProbe probe = FileSystemSpaceAt);

    bool MakeRoom(const std::string& currentFolder, uint64_t bytes) override;

    // What a file system of totalBytes must keep free.
    static uint64_t MinimumFree(uint64_t totalBytes);

  private:
    struct KnownFolder {
        int64_t modifiedNs = 0;
        uint64_t bytes = 0;
    };
    // The alarm folders, oldest first, with what each takes; unchanged folders are not read
    // again.
    std::vector<std::pair<std::string, uint64_t>> Survey();
    std::optional<FileSystemSpace> Probe() const;

    const std::string recordRoot_;
    const uint64_t quotaBytes_;
    SpaceProbe probe_;
    std::map<std::string, KnownFolder> known_;
    bool refusedLastTime_ = false;
};
