/*
 * Matches a camera's full-size alarm pictures, which come one at a time, with the alarm upload
 * that wants them, whichever is first. Arriving and Arrived fill the camera's entry; Claim takes a
 * whole pair, waits for one, or gets nullopt; Ended, a timer or CloseAll lets waiting claims go on
 * without pictures. The entries are guarded by lock_, and callbacks are collected in a local list
 * while it is held. A callback leaves its entry when it enters that list, so it is called at most
 * once.
 */
#include "camera/hd_alarm_pairs.h"

#include "common/log_text.h"

namespace {

constexpr char kArea[] = "alarms";

}  // namespace

HdAlarmPairs::HdAlarmPairs(boost::asio::io_context& io, HdAlarmPairLimits limits)
    : io_(io), limits_(limits) {}

// A waiting upload's timer goes with its entry; its handler then sees the wait cancelled.
HdAlarmPairs::~HdAlarmPairs() = default;

size_t HdAlarmPairs::Bytes(const Entry& entry) const {
    return entry.pair.before.size() + entry.pair.after.size();
}

// Call this only after lock_ is released, so that a callback may use this class again without
// blocking on the lock.
void HdAlarmPairs::Run(Calls& calls) {
    for (auto& [done, pair] : calls) {
        done(std::move(pair));
    }
}

// Marks the entry so that a Claim made before the first picture waits instead of getting nullopt,
// and renews its age for Sweep.
void HdAlarmPairs::Arriving(int32_t cid) {
    std::lock_guard guard(lock_);
    if (closed_) {
        return;
    }
    Entry& entry = entries_[cid];
    entry.arriving = true;
    entry.lastAt = Clock::now();
}

void HdAlarmPairs::Arrived(int32_t cid, int32_t moment, int32_t alarmNumber, int64_t alarmUs,
                           std::vector<uint8_t> jpeg) {
    Calls calls;
    {
        std::lock_guard guard(lock_);
        if (closed_) {
            return;
        }
        Entry& entry = entries_[cid];
        entry.arriving = false;
        entry.lastAt = Clock::now();
        // An entry holds pictures of one alarm only. If it has the first picture of alarm 7 and
        // one of alarm 8 comes, the picture of 7 is dropped and the entry starts again with 8.
        if ((entry.hasBefore || entry.hasAfter) && entry.pair.alarmNumber != alarmNumber) {
            Log(LogLevel::Warning, kArea,
                "CID %d: the full-size pictures of alarm %d dropped: alarm %d came before they "
                "were taken",
                cid, entry.pair.alarmNumber, alarmNumber);
            entry.pair = FullSizePair{};
            entry.hasBefore = entry.hasAfter = false;
        }
        entry.pair.alarmNumber = alarmNumber;
        entry.pair.alarmUs = alarmUs;
        if (moment == 1) {
            entry.pair.before = std::move(jpeg);
            entry.hasBefore = true;
        } else {
            entry.pair.after = std::move(jpeg);
            entry.hasAfter = true;
        }
        // The claim that has waited longest gets the pair; a second one stays for the next pair.
        // Because of this and the check in Claim, a whole pair and a waiting claim never stay in
        // an entry together.
        if (Whole(entry) && !entry.waiting.empty()) {
            Waiting first = std::move(entry.waiting.front());
            entry.waiting.erase(entry.waiting.begin());
            first.timer->cancel();
            calls.emplace_back(std::move(first.done), std::move(entry.pair));
            entry.pair = FullSizePair{};
            entry.hasBefore = entry.hasAfter = false;
        }
        // Runs after the picture is stored, so the byte limit covers it too. This entry was just
        // renewed and cannot be stale, but its pictures may still be dropped for size.
        Sweep(entry.lastAt);
    }
    Run(calls);
}

// A whole pair outlives the end of the sending and stays for a later Claim; half a pair is dropped
// with its entry.
void HdAlarmPairs::Ended(int32_t cid) {
    Calls calls;
    {
        std::lock_guard guard(lock_);
        auto found = entries_.find(cid);
        if (found == entries_.end()) {
            return;
        }
        Entry& entry = found->second;
        entry.arriving = false;
        if (!Whole(entry)) {
            // What was begun will not be finished; the uploads waiting for it go on without it.
            for (Waiting& waiting : entry.waiting) {
                waiting.timer->cancel();
                calls.emplace_back(std::move(waiting.done), std::nullopt);
            }
            entries_.erase(found);
        }
    }
    Run(calls);
}

void HdAlarmPairs::Claim(int32_t cid, bool expected, Done done) {
    Calls calls;
    {
        std::lock_guard guard(lock_);
        // Sweeping first keeps a pair that is too old from being handed to this upload.
        Sweep(Clock::now());
        auto found = closed_ ? entries_.end() : entries_.find(cid);
        // The caller expects pictures that have not been announced yet, so an entry marked as
        // arriving is made for the claim to wait in.
        if (found == entries_.end() && expected && !closed_) {
            found = entries_.emplace(cid, Entry{}).first;
            found->second.arriving = true;
            found->second.lastAt = Clock::now();
        }
        Entry* entry = found == entries_.end() ? nullptr : &found->second;
        if (entry != nullptr && Whole(*entry)) {
            calls.emplace_back(std::move(done), std::move(entry->pair));
            entry->pair = FullSizePair{};
            entry->hasBefore = entry->hasAfter = false;
            if (entry->waiting.empty() && !entry->arriving) {
                // At most two claims wait per camera. A third, or one with nothing held or
                // arriving, is answered with nullopt at once.
                entries_.erase(found);
            }
        } else if (entry != nullptr && (entry->arriving || entry->hasBefore || entry->hasAfter) &&
                   entry->waiting.size() < 2) {
            // The pair is coming: the upload waits for it, a few seconds at most.
            Waiting waiting;
            // The timer finds its claim by this id, not by position, since claims ahead of it may
            // leave the queue first.
            waiting.id = nextWaiting_++;
            waiting.done = std::move(done);
            waiting.timer = std::make_unique<boost::asio::steady_timer>(io_);
            waiting.timer->expires_after(std::chrono::milliseconds(limits_.waitMs));
            waiting.timer->async_wait(
                [this, cid, id = waiting.id](const boost::system::error_code& e) {
                    if (!e) {
                        WaitedTooLong(cid, id);
                    }
                });
            entry->waiting.push_back(std::move(waiting));
        } else {
            calls.emplace_back(std::move(done), std::nullopt);
        }
    }
    Run(calls);
}

// A timer that expired just before it was cancelled still gets here without an error. Its id is
// then no longer in the queue, so nothing happens.
void HdAlarmPairs::WaitedTooLong(int32_t cid, uint64_t id) {
    Calls calls;
    {
        std::lock_guard guard(lock_);
        auto found = entries_.find(cid);
        if (found == entries_.end()) {
            return;
        }
        Entry& entry = found->second;
        for (auto waiting = entry.waiting.begin(); waiting != entry.waiting.end(); ++waiting) {
            if (waiting->id == id) {
                Log(LogLevel::Warning, kArea,
                    "CID %d: the full-size alarm pictures did not come within %d s; the alarm is "
                    "kept with its small pictures",
                    cid, limits_.waitMs / 1000);
                calls.emplace_back(std::move(waiting->done), std::nullopt);
                entry.waiting.erase(waiting);
                break;
            }
        }
    }
    Run(calls);
}

// The caller must hold lock_. The first pass removes stale entries and adds up the bytes of the
// rest; the second drops pictures, oldest first, until the total fits.
void HdAlarmPairs::Sweep(Clock::time_point now) {
    size_t held = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& entry = it->second;
        const bool stale = now - entry.lastAt > std::chrono::milliseconds(limits_.keepMs);
        // An entry with waiting claims is kept however old it is, because erasing it would destroy
        // their callbacks uncalled.
        if (stale && entry.waiting.empty()) {
            if (entry.hasBefore || entry.hasAfter) {
                Log(LogLevel::Warning, kArea,
                    "CID %d: the full-size pictures of alarm %d dropped: no alarm upload took "
                    "them within %d s",
                    it->first, entry.pair.alarmNumber, limits_.keepMs / 1000);
            }
            it = entries_.erase(it);
            continue;
        }
        held += Bytes(entry);
        ++it;
    }
    // With a limit of 10 MB and 4, 5 and 3 MB held, the total of 12 is too much; if the 4 MB are
    // the oldest they go, and 8 remain.
    while (held > limits_.heldLimitBytes) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // Entries without pictures are passed over: dropping one would free nothing and the
            // loop would not advance.
            if (Bytes(it->second) > 0 &&
                (oldest == entries_.end() || it->second.lastAt < oldest->second.lastAt)) {
                oldest = it;
            }
        }
        if (oldest == entries_.end()) {
            break;
        }
        Log(LogLevel::Warning, kArea,
            "CID %d: the full-size pictures of alarm %d dropped: %zu bytes of them are held",
            oldest->first, oldest->second.pair.alarmNumber, held);
        held -= Bytes(oldest->second);
        // Only the pictures go. The entry keeps its arriving mark and its waiting claims, whose
        // timers still run.
        oldest->second.pair = FullSizePair{};
        oldest->second.hasBefore = oldest->second.hasAfter = false;
    }
}

size_t HdAlarmPairs::HeldBytes() const {
    std::lock_guard guard(lock_);
    size_t held = 0;
    for (const auto& [cid, entry] : entries_) {
        held += Bytes(entry);
    }
    return held;
}

// Also true after a Claim that expected pictures, as it sets the arriving mark itself.
bool HdAlarmPairs::UnderWay(int32_t cid) const {
    std::lock_guard guard(lock_);
    auto found = entries_.find(cid);
    return found != entries_.end() &&
           (found->second.arriving || found->second.hasBefore || found->second.hasAfter);
}

void HdAlarmPairs::CloseAll() {
    Calls calls;
    {
        std::lock_guard guard(lock_);
        // Set under the same lock that clears the entries, so none can be added afterwards:
        // Arriving and Arrived return early, and Claim answers nullopt at once.
        closed_ = true;
        for (auto& [cid, entry] : entries_) {
            for (Waiting& waiting : entry.waiting) {
                waiting.timer->cancel();
                calls.emplace_back(std::move(waiting.done), std::nullopt);
            }
        }
        entries_.clear();
    }
    Run(calls);
}
