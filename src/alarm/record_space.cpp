/*
 * Decides whether an alarm's pictures may be written, deleting old alarm folders when that is what
 * it takes. MakeRoom asks the disk through Probe and the folders through Survey, tests both
 * limits, works out the removals in numbers first, and only then deletes and measures again. The
 * sizes found are kept in known_ between calls, and refusedLastTime_ remembers a failed call so
 * that a run of refusals is logged once. Neither is locked, so calls must not overlap.
 */
#include "alarm/record_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "alarm/record_folders.h"
#include "platform/log.h"

namespace {

constexpr char kArea[] = "alarm";

// "record/2012_1028_1246_5/" gives "2012_1028_1246_5", the form in which Survey names folders.
std::string FolderName(const std::string& folder) {
    std::string name = folder;
    while (!name.empty() && name.back() == '/') {
        name.pop_back();
    }
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

double Megabytes(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

std::optional<FileSystemSpace> FileSystemSpaceAt(const std::string& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    // The block counts are in units of f_frsize; f_bsize stands in where that is reported as 0.
    const uint64_t unit = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
    return FileSystemSpace{static_cast<uint64_t>(status.f_blocks) * unit,
                           static_cast<uint64_t>(status.f_bavail) * unit};
}

RecordSpaceGuard::RecordSpaceGuard(std::string recordRoot, uint64_t quotaBytes, SpaceProbe probe)
    : recordRoot_(std::move(recordRoot)), quotaBytes_(quotaBytes), probe_(std::move(probe)) {}

uint64_t RecordSpaceGuard::MinimumFree(uint64_t totalBytes) {
    // The two limits meet at 10000 MB: a smaller disk keeps 200 MB, one of 102400 MB keeps 2048
    // MB. Dividing first avoids an overflow.
    return std::max(kMinimumFreeBytes, totalBytes / 100 * kMinimumFreePercent);
}

std::optional<FileSystemSpace> RecordSpaceGuard::Probe() const {
    if (!probe_) {
        return std::nullopt;
    }
    // Before the first alarm folder record/ may not exist yet: its parent is on the same disk.
    if (auto space = probe_(recordRoot_)) {
        return space;
    }
    std::string parent = recordRoot_;
    while (!parent.empty() && parent.back() == '/') {
        parent.pop_back();
    }
    const size_t slash = parent.rfind('/');
    // "/data/record/" asks about "/data/", and a bare "record/" about the working directory.
    return probe_(slash == std::string::npos ? std::string(".") : parent.substr(0, slash + 1));
}

std::vector<std::pair<std::string, uint64_t>> RecordSpaceGuard::Survey() {
    std::vector<std::pair<std::string, uint64_t>> folders;
    std::map<std::string, KnownFolder> seen;
    for (const AlarmFolder& folder : ListAlarmFolders(recordRoot_)) {
        auto known = known_.find(folder.name);
        KnownFolder entry{folder.modifiedNs, 0};
        if (known != known_.end() && known->second.modifiedNs == folder.modifiedNs) {
            entry.bytes = known->second.bytes;
        } else {
            entry.bytes = AlarmFolderBytes(recordRoot_, folder.name);
        }
        seen[folder.name] = entry;
        folders.emplace_back(folder.name, entry.bytes);
    }
    // Replacing the map drops the folders that have gone, so it holds no more than the last
    // listing.
    known_ = std::move(seen);
    return folders;
}

bool RecordSpaceGuard::MakeRoom(const std::string& currentFolder, uint64_t bytes) {
    const std::optional<FileSystemSpace> space = Probe();
    const std::vector<std::pair<std::string, uint64_t>> folders = Survey();
    uint64_t held = 0;
    for (const auto& folder : folders) {
        held += folder.second;
    }
    // Without an answer about the disk only the quota counts.
    const uint64_t minimumFree = space ? MinimumFree(space->totalBytes) : 0;
    // Large enough to pass the test, and half the range so that adding folder sizes below does not
    // wrap.
    uint64_t freeBytes = space ? space->freeBytes : UINT64_MAX / 2;
    auto roomFor = [&](uint64_t freeNow, uint64_t heldNow) {
        return freeNow >= minimumFree + bytes && heldNow + bytes <= quotaBytes_;
    };
    if (roomFor(freeBytes, held)) {
        refusedLastTime_ = false;
        return true;
    }

    // Oldest first, until there is room; nothing at all when even every one would not do.
    const std::string current = FolderName(currentFolder);
    std::vector<std::pair<std::string, uint64_t>> plan;
    uint64_t freeAfter = freeBytes;
    uint64_t heldAfter = held;
    for (const auto& folder : folders) {
        // Tested before each folder, so the plan stops as soon as it is enough. With 2000 MB held,
        // a quota of 2048 and 100 wanted, folders of 30 and 50 MB are planned (1920 + 100 fits)
        // and the third stays.
        if (roomFor(freeAfter, heldAfter)) {
            break;
        }
        // The alarm's own folder is never planned, but its bytes still count as held.
        if (folder.first == current) {
            continue;
        }
        plan.push_back(folder);
        freeAfter += folder.second;
        heldAfter -= folder.second;
    }
    // The loop also ends when the folders run out, so the test is repeated while nothing has been
    // deleted yet.
    if (!roomFor(freeAfter, heldAfter)) {
        if (!refusedLastTime_) {
            Log(LogLevel::Warning, kArea,
                "no room for alarm pictures: %.0f MB free of %.0f MB (at least %.0f MB stay "
                "free), the alarm folders in %s hold %.0f MB of %.0f MB; removing every older "
                "one would not be enough, so none is removed",
                Megabytes(freeBytes), space ? Megabytes(space->totalBytes) : 0.0,
                Megabytes(minimumFree), recordRoot_.c_str(), Megabytes(held),
                Megabytes(quotaBytes_));
        }
        refusedLastTime_ = true;
        return false;
    }
    for (const auto& folder : plan) {
        const uint64_t freed = RemoveAlarmFolder(recordRoot_, folder.first);
        // A folder can outlive its removal when other files are in it; forgetting its size makes
        // the next Survey measure it afresh.
        known_.erase(folder.first);
        Log(LogLevel::Info, kArea, "removed the old alarm folder %s%s (%.1f MB) to make room",
            recordRoot_.c_str(), folder.first.c_str(), Megabytes(freed));
    }
    // The disk says what the removals gave.
    const std::optional<FileSystemSpace> after = Probe();
    uint64_t heldNow = 0;
    for (const auto& folder : Survey()) {
        heldNow += folder.second;
    }
    const bool room = roomFor(after ? after->freeBytes : freeAfter, heldNow);
    if (!room && !refusedLastTime_) {
        Log(LogLevel::Warning, kArea, "still no room for alarm pictures in %s",
            recordRoot_.c_str());
    }
    refusedLastTime_ = !room;
    return room;
}
