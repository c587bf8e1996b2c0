/*
 * Keeps alarm pictures as files with one database row for each alarm, and deletes the oldest by
 * age and by size. Store writes the files first and the row second, so that a row never names a
 * file that was not written, and then prunes. Reading goes the other way: the row gives paths
 * relative to the data folder, and the files are read from there. The methods that use the table
 * take the database lock themselves, except Remove, StoredBytes and RemoveOldestBeyond, which
 * count on their caller to hold it.
 */
#include "store/alarm_store.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "common/log_text.h"
#include "common/private_files.h"
#include "platform/errno_text.h"
#include "protocol/hd_records.h"
#include "protocol/relay_records.h"

namespace fs = std::filesystem;

namespace {

constexpr char kArea[] = "alarms";

struct LocalStamp {
    std::string date;  // 2025-01-31
    std::string time;  // 235959
};

// Uses local time, so folder and file names follow the relay's time zone. Milliseconds are
// dropped: two alarms at 235959 get the same stamp, and Store has to tell them apart.
LocalStamp StampOf(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    ::localtime_r(&seconds, &local);
    char date[16];
    char time[8];
    // A time beyond what the names hold goes in the folder of the first day.
    if (std::strftime(date, sizeof date, "%Y-%m-%d", &local) == 0 ||
        std::strftime(time, sizeof time, "%H%M%S", &local) == 0) {
        return {"1970-01-01", "000000"};
    }
    return {date, time};
}

// The most that may be read for one picture: the small pair has one maximum, the full-size pair
// another.
size_t PictureLimit(AlarmPicture which) {
    return which == AlarmPicture::Before || which == AlarmPicture::After
               ? size_t{kMaxPictureBytes}
               : size_t{kMaxHdAlarmPictureBytes};
}

}  // namespace

// Full-size paths are left out when empty. Remove joins each entry to the data folder, and an
// empty one would name that folder itself.
std::vector<std::string> AlarmFiles::All() const {
    std::vector<std::string> all = {before, after};
    for (const std::string& full : {fullBefore, fullAfter}) {
        if (!full.empty()) {
            all.push_back(full);
        }
    }
    return all;
}

AlarmStore::AlarmStore(Database& database, fs::path dataDir, RetentionLimits limits, Clock nowMs,
                       FileWriter writer)
    : database_(database),
      dataDir_(std::move(dataDir)),
      limits_(limits),
      nowMs_(std::move(nowMs)),
      writer_(std::move(writer)) {}

// Returns an id only when the small pair and the row are both in place; losing the full-size pair
// is merely logged. On a failure the files already written are removed again.
std::optional<int64_t> AlarmStore::Store(int32_t cid, int64_t atMs, const AlarmPictures& pictures) {
    // Only numbers make up the path: nothing a camera sends can steer where files go.
    const LocalStamp stamp = StampOf(atMs);
    // Stays relative, and goes into the row that way; the data folder is put in front at each use,
    // so the rows hold good when that folder moves.
    const fs::path folder = fs::path("alarms") / std::to_string(cid) / stamp.date;
    if (const int error = CreatePrivateFolders(dataDir_ / folder); error != 0) {
        Log(LogLevel::Error, kArea,
            "CID %d: alarm pictures not stored: cannot create %s (%s); the mail goes out with "
            "the pictures in memory",
            cid, (dataDir_ / folder).c_str(), ErrnoText(error).c_str());
        return std::nullopt;
    }
    fs::path before;
    fs::path after;
    int error = 0;
    // Looks for a free name: the first alarm of a second is "235959", the next "235959_2", up to
    // "235959_100". Only EEXIST on the before picture tries the next name. When all hundred are
    // taken, error is still EEXIST after the loop and the alarm counts as not stored.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string base =
            attempt == 1 ? stamp.time : stamp.time + "_" + std::to_string(attempt);
        before = folder / (base + "-before.jpg");
        after = folder / (base + "-after.jpg");
        error = writer_(dataDir_ / before, pictures.before);
        if (error == EEXIST) {
            continue;
        }
        if (error == 0) {
            // The pair is kept whole or not at all: when the after picture fails, the before
            // picture just written is removed.
            error = writer_(dataDir_ / after, pictures.after);
            if (error != 0) {
                ::unlink((dataDir_ / before).c_str());
            }
        }
        break;
    }
    if (error != 0) {
        Log(LogLevel::Error, kArea,
            "CID %d: alarm pictures not stored in %s (%s); the mail goes out with the pictures "
            "in memory",
            cid, (dataDir_ / folder).c_str(), ErrnoText(error).c_str());
        return std::nullopt;
    }
    AlarmFiles files{before.string(), after.string(), "", ""};
    // This sum goes into the row and is what retention counts with later; the file sizes on disk
    // are not read again.
    int64_t bytes = static_cast<int64_t>(pictures.before.size() + pictures.after.size());
    if (pictures.full.Present()) {
        // Beside the small ones, under the same name; without them the alarm still stands.
        const std::string base = before.filename().string().substr(
            0, before.filename().string().size() - std::string_view("-before.jpg").size());
        // The base is the name of the before picture without the 11 characters of "-before.jpg":
        // "235959_2-before.jpg" gives "235959_2", and so "235959_2-before-full.jpg". The number
        // found for the small pair thus carries over.
        const fs::path fullBefore = folder / (base + "-before-full.jpg");
        const fs::path fullAfter = folder / (base + "-after-full.jpg");
        // Again both or neither. The paths and the byte count are filled in only after both writes
        // succeed, so a failed pair leaves empty paths in the row.
        int fullError = writer_(dataDir_ / fullBefore, pictures.full.before);
        if (fullError == 0) {
            fullError = writer_(dataDir_ / fullAfter, pictures.full.after);
            if (fullError != 0) {
                ::unlink((dataDir_ / fullBefore).c_str());
            }
        }
        if (fullError == 0) {
            files.fullBefore = fullBefore.string();
            files.fullAfter = fullAfter.string();
            bytes += static_cast<int64_t>(pictures.full.before.size() + pictures.full.after.size());
        } else {
            Log(LogLevel::Error, kArea,
                "CID %d: the full-size alarm pictures not stored in %s (%s); the small ones are",
                cid, (dataDir_ / folder).c_str(), ErrnoText(fullError).c_str());
        }
    }
    int64_t id = 0;
    {
        // One lock spans the insert and the reading of its id, so that no other insert made under
        // the lock comes between them. The block ends before Prune, which takes the lock itself.
        auto lock = database_.Lock();
        Statement insert = database_.Prepare(
            "INSERT INTO alarms(cid, at_ms, before_path, after_path, bytes, full_before_path, "
            "full_after_path) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (insert.Bind(1, int64_t{cid})
                .Bind(2, atMs)
                .Bind(3, files.before)
                .Bind(4, files.after)
                .Bind(5, bytes)
                .Bind(6, files.fullBefore)
                .Bind(7, files.fullAfter)
                .Run()) {
            id = database_.LastInsertId();
        }
    }
    // An id still 0 means the insert failed. Without a row, retention would never find these
    // files, so they are removed here.
    if (id == 0) {
        for (const std::string& relative : files.All()) {
            ::unlink((dataDir_ / relative).c_str());
        }
        Log(LogLevel::Error, kArea,
            "CID %d: alarm pictures not stored: the index in %s cannot be written; the mail "
            "goes out with the pictures in memory",
            cid, database_.Path().c_str());
        return std::nullopt;
    }
    // Only this camera's total has grown, so only its share is checked; the age limit and the
    // overall total are still applied to all cameras.
    Prune(cid);
    return id;
}

std::optional<AlarmFiles> AlarmStore::Paths(int64_t alarmId) {
    auto lock = database_.Lock();
    Statement select = database_.Prepare(
        "SELECT before_path, after_path, full_before_path, full_after_path FROM alarms WHERE id "
        "= ?1");
    select.Bind(1, alarmId);
    if (!select.Step()) {
        return std::nullopt;
    }
    return AlarmFiles{select.Text(0), select.Text(1), select.Text(2), select.Text(3)};
}

std::set<std::string> AlarmStore::FilesOf(int32_t cid) {
    auto lock = database_.Lock();
    Statement select = database_.Prepare(
        "SELECT before_path, after_path, full_before_path, full_after_path FROM alarms WHERE cid "
        "= ?1");
    select.Bind(1, int64_t{cid});
    std::set<std::string> files;
    while (select.Step()) {
        const AlarmFiles named{select.Text(0), select.Text(1), select.Text(2), select.Text(3)};
        for (const std::string& path : named.All()) {
            files.insert(path);
        }
    }
    return files;
}

std::vector<AlarmEntry> AlarmStore::List(int32_t cid, int64_t beforeId, int limit) {
    auto lock = database_.Lock();
    Statement select = database_.Prepare(
        "SELECT id, at_ms, full_before_path != '' FROM alarms WHERE cid = ?1 AND id < ?2 ORDER "
        "BY id DESC LIMIT ?3");
    // An id of 0 or less stands for "from the newest", done by comparing with the largest int64.
    // For the next page the caller passes the lowest id it has: with ids 1 to 10, beforeId 8 and
    // limit 3 give 7, 6, 5.
    select.Bind(1, int64_t{cid})
        .Bind(2, beforeId > 0 ? beforeId : std::numeric_limits<int64_t>::max())
        .Bind(3, int64_t{limit});
    std::vector<AlarmEntry> entries;
    while (select.Step()) {
        entries.push_back({select.Int(0), cid, select.Int(1), select.Int(2) != 0});
    }
    return entries;
}

std::optional<std::vector<uint8_t>> AlarmStore::LoadPicture(int64_t alarmId, int32_t cid,
                                                            AlarmPicture which) {
    std::string relative;
    {
        // The lock covers only the query, not the reading of the file. The cid in the condition
        // makes an alarm of another camera look like one that does not exist.
        auto lock = database_.Lock();
        Statement select = database_.Prepare(
            "SELECT before_path, after_path, full_before_path, full_after_path FROM alarms WHERE "
            "id = ?1 AND cid = ?2");
        select.Bind(1, alarmId).Bind(2, int64_t{cid});
        if (!select.Step()) {
            return std::nullopt;
        }
        // The enum value is used as the column number, so the column order in the query and the
        // values of AlarmPicture must change together.
        relative = select.Text(static_cast<int>(which));
    }
    std::vector<uint8_t> bytes;
    // An empty path means that the alarm has no such full-size picture. A file that went after the
    // query ends the same way, with nothing returned.
    if (relative.empty() || !ReadWholeFile(dataDir_ / relative, PictureLimit(which), bytes)) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<AlarmPictures> AlarmStore::Load(int64_t alarmId) {
    // Paths has given the lock back by the time the files are read, so a prune can remove them in
    // between; the failed read then counts as a missing alarm.
    const auto paths = Paths(alarmId);
    if (!paths) {
        return std::nullopt;
    }
    AlarmPictures pictures;
    if (!ReadWholeFile(dataDir_ / paths->before, kMaxPictureBytes, pictures.before) ||
        !ReadWholeFile(dataDir_ / paths->after, kMaxPictureBytes, pictures.after)) {
        return std::nullopt;
    }
    // The full-size pair goes with the mail when it is still there.
    if (!paths->fullBefore.empty() &&
        (!ReadWholeFile(dataDir_ / paths->fullBefore, kMaxHdAlarmPictureBytes,
                        pictures.full.before) ||
         !ReadWholeFile(dataDir_ / paths->fullAfter, kMaxHdAlarmPictureBytes,
                        pictures.full.after))) {
        // One unreadable file drops both, since the first may already have been read into the
        // struct. The small pair is still returned.
        pictures.full = FullSizePictures{};
    }
    return pictures;
}

// Expects the lock to be held. The files go before the row: if the process ends in between, the
// row is still there for a later pass to find, and files already gone (ENOENT) do not disturb that
// pass.
bool AlarmStore::Remove(int64_t id, const AlarmFiles& files) {
    for (const std::string& relative : files.All()) {
        const fs::path path = dataDir_ / relative;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            Log(LogLevel::Warning, kArea, "cannot remove %s: %s", path.c_str(),
                ErrnoText(errno).c_str());
        }
        // The date folder, then the camera's folder, once they are empty.
        fs::path folder = path.parent_path();
        // rmdir refuses a folder that is not empty, which ends the loop. For alarms/7/2025-01-31
        // it tries the date, then 7, and never alarms itself.
        for (int level = 0; level < 2 && ::rmdir(folder.c_str()) == 0; ++level) {
            folder = folder.parent_path();
        }
    }
    Statement remove = database_.Prepare("DELETE FROM alarms WHERE id = ?1");
    return remove.Bind(1, id).Run();
}

int64_t AlarmStore::StoredBytes(std::optional<int32_t> camera) {
    Statement total =
        database_.Prepare(camera ? "SELECT COALESCE(SUM(bytes), 0) FROM alarms WHERE cid = ?1"
                                 : "SELECT COALESCE(SUM(bytes), 0) FROM alarms");
    if (camera) {
        total.Bind(1, int64_t{*camera});
    }
    // COALESCE turns the sum over no rows, which is NULL in SQL, into 0.
    return total.Step() ? total.Int(0) : 0;
}

// Expects the lock to be held. With alarms of 40, 30 and 50 bytes and a limit of 90, the total is
// 120; removing the oldest leaves 80 and the loop ends with one removed. Exactly the limit is
// still allowed.
int AlarmStore::RemoveOldestBeyond(std::optional<int32_t> camera, int64_t limit) {
    // The full-size pictures count with the rest. A camera's own alarms in the order they came.
    int64_t bytes = StoredBytes(camera);
    int removed = 0;
    while (bytes > limit) {
        // One camera's alarms go by id, the order in which they were stored; across cameras the
        // alarm time decides, with the id for equal times.
        Statement oldest = database_.Prepare(
            camera ? "SELECT id, before_path, after_path, full_before_path, full_after_path, bytes "
                     "FROM alarms WHERE cid = ?1 ORDER BY id LIMIT 1"
                   : "SELECT id, before_path, after_path, full_before_path, full_after_path, bytes "
                     "FROM alarms ORDER BY at_ms, id LIMIT 1");
        if (camera) {
            oldest.Bind(1, int64_t{*camera});
        }
        if (!oldest.Step()) {
            break;
        }
        const int64_t id = oldest.Int(0);
        const AlarmFiles files{oldest.Text(1), oldest.Text(2), oldest.Text(3), oldest.Text(4)};
        bytes -= oldest.Int(5);
        // Ends the read before the row is deleted; the id, paths and size have been copied out
        // above.
        oldest.Reset();
        // A row that could not be deleted would come up as the oldest again and have its bytes
        // subtracted twice, so the loop gives up.
        if (!Remove(id, files)) {
            break;
        }
        ++removed;
    }
    return removed;
}

// Holds the lock through all three steps, so no row can be added between measuring and removing.
// The order matters: what age removes no longer counts towards a share, and what the shares remove
// no longer counts towards the total.
int AlarmStore::Prune(std::optional<int32_t> camera) {
    auto lock = database_.Lock();
    int removed = 0;
    Statement old = database_.Prepare(
        "SELECT id, before_path, after_path, full_before_path, full_after_path FROM alarms WHERE "
        "at_ms < ?1 ORDER BY at_ms");
    // Strictly older: an alarm exactly keepMs old stays.
    old.Bind(1, nowMs_() - limits_.keepMs);
    // Collected first and removed afterwards, so that the query does not walk over rows that are
    // being deleted.
    std::vector<std::pair<int64_t, AlarmFiles>> expired;
    while (old.Step()) {
        expired.emplace_back(old.Int(0),
                             AlarmFiles{old.Text(1), old.Text(2), old.Text(3), old.Text(4)});
    }
    for (const auto& [id, files] : expired) {
        removed += Remove(id, files) ? 1 : 0;
    }
    // Each camera within its share first, so that the total never takes another's alarms for
    // what one camera sent.
    std::vector<int32_t> beyondShare;
    // A named camera is added without measuring; RemoveOldestBeyond finds out whether it is over
    // its share and removes nothing if not.
    if (camera) {
        beyondShare.push_back(*camera);
    } else {
        Statement cameras =
            database_.Prepare("SELECT cid FROM alarms GROUP BY cid HAVING SUM(bytes) > ?1");
        cameras.Bind(1, limits_.keepBytesPerCamera);
        while (cameras.Step()) {
            beyondShare.push_back(static_cast<int32_t>(cameras.Int(0)));
        }
    }
    for (const int32_t cid : beyondShare) {
        if (const int gone = RemoveOldestBeyond(cid, limits_.keepBytesPerCamera); gone > 0) {
            Log(LogLevel::Info, kArea,
                "retention removed %d alarm(s) of CID %d beyond its share of %lld MB", gone, cid,
                static_cast<long long>(limits_.keepBytesPerCamera / (int64_t{1024} * 1024)));
            removed += gone;
        }
    }
    removed += RemoveOldestBeyond(std::nullopt, limits_.keepBytes);
    if (removed > 0) {
        Log(LogLevel::Info, kArea, "retention removed %d alarm(s)", removed);
    }
    return removed;
}

AlarmStore::Totals AlarmStore::Measure() {
    auto lock = database_.Lock();
    Statement select = database_.Prepare("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM alarms");
    Totals totals;
    if (select.Step()) {
        totals.count = select.Int(0);
        totals.bytes = select.Int(1);
    }
    return totals;
}

std::vector<AlarmEntry> AlarmStore::All() {
    auto lock = database_.Lock();
    Statement select = database_.Prepare("SELECT id, cid, at_ms FROM alarms ORDER BY id");
    std::vector<AlarmEntry> entries;
    while (select.Step()) {
        // fullSize is not queried here and keeps its default; List is the method that fills it in.
        entries.push_back({select.Int(0), static_cast<int32_t>(select.Int(1)), select.Int(2)});
    }
    return entries;
}

bool AlarmStore::Discard(int64_t alarmId) {
    const auto paths = Paths(alarmId);
    if (!paths) {
        return false;
    }
    // Taken only now, because Paths takes the lock for itself and has released it by this point;
    // Remove needs it held.
    auto lock = database_.Lock();
    return Remove(alarmId, *paths);
}
