/*
 * Decides what becomes of each alarm upload and hands the results to the store and the mail queue.
 * An upload without pictures is a test send and goes straight to the queue. One with pictures
 * first needs a store slot: with it, the pictures are stored, the listener is told and a mail is
 * queued; without it, the alarm is only added to the queue's list. Only mailboxes that pass
 * IsPlainMailAddress reach the queue. slotsLock_ guards the slots alone and is not held while
 * storing or queueing.
 */
#include "mail/alarm_desk.h"

#include "common/log_text.h"
#include "mail/mail_address.h"

namespace {

constexpr char kArea[] = "alarms";

}  // namespace

AlarmDesk::AlarmDesk(AlarmShelf& store, MailIntake& queue, std::function<void()> mailQueued,
                     Clock nowMs, int64_t storeIntervalMs)
    : store_(store),
      queue_(queue),
      mailQueued_(std::move(mailQueued)),
      nowMs_(std::move(nowMs)),
      storeIntervalMs_(storeIntervalMs) {}

bool AlarmDesk::TakeStoreSlot(int32_t cid, int64_t nowMs) {
    std::lock_guard guard(slotsLock_);
    // Cameras whose interval is long over are forgotten: the map holds the busy ones.
    if (slots_.size() > 1024) {
        std::erase_if(slots_, [&](const auto& entry) {
            // Entries with skipped alarms stay, since their count is still to be logged when the
            // next alarm is stored.
            return nowMs - entry.second.storedMs >= storeIntervalMs_ && entry.second.skipped == 0;
        });
    }
    StoreSlot& slot = slots_[cid];
    // With an interval of 5000 ms and an alarm stored at 10000, those at 12000 and 14000 are
    // skipped and one at 15000 is stored. A storedMs of 0 marks a new camera. If the clock was set
    // back before storedMs, the slot opens at once instead of staying shut until the clock catches
    // up.
    if (slot.storedMs != 0 && nowMs - slot.storedMs < storeIntervalMs_ && nowMs >= slot.storedMs) {
        if (slot.skipped++ == 0) {
            Log(LogLevel::Info, kArea,
                "CID %d: alarm not stored: at most one alarm of a camera is stored every %lld s; "
                "the later ones are listed in its next mail",
                cid, static_cast<long long>(storeIntervalMs_ / 1000));
        }
        return false;
    }
    // A single skipped alarm was already logged when it happened; only a larger count adds
    // something.
    if (slot.skipped > 1) {
        Log(LogLevel::Info, kArea,
            "CID %d: %lld alarm(s) since the last stored one were only listed", cid,
            static_cast<long long>(slot.skipped));
    }
    // The slot is used up before the store is tried, so a failed store also makes the camera wait
    // out the interval.
    slot = StoreSlot{nowMs, 0};
    return true;
}

void AlarmDesk::OnUpload(int32_t cid, const std::string& peer, AlarmUpload upload,
                         FullSizePictures full) {
    const int64_t now = nowMs_();
    const bool mailable = IsPlainMailAddress(upload.mailbox);
    if (!upload.hasPictures) {
        if (!mailable) {
            Log(LogLevel::Warning, kArea,
                "CID %d (%s): test mail refused: \"%s\" is not one plain mail address", cid,
                peer.c_str(), Printable(upload.mailbox).c_str());
            return;
        }
        const int64_t id = queue_.AddTest(cid, upload.mailbox, now);
        Log(LogLevel::Info, kArea, "CID %d: test send, mail %lld to %s queued", cid,
            static_cast<long long>(id), Printable(upload.mailbox).c_str());
        mailQueued_();
        return;
    }
    if (!TakeStoreSlot(cid, now)) {
        // Its mail waits for the camera's next slot: the sender need not look now.
        if (mailable) {
            queue_.AddAlarm(cid, upload.mailbox, 0, now, nullptr);
        }
        return;
    }
    AlarmPictures pictures{std::move(upload.firstPicture), std::move(upload.secondPicture),
                           std::move(full)};
    const std::optional<int64_t> alarmId = store_.Store(cid, now, pictures);
    if (alarmId && stored_) {
        stored_(AlarmEntry{*alarmId, cid, now, pictures.full.Present()});
    }
    if (!mailable) {
        Log(LogLevel::Warning, kArea,
            "CID %d (%s): alarm %s; mail refused: \"%s\" is not one plain mail address", cid,
            peer.c_str(), alarmId ? "stored" : "not stored", Printable(upload.mailbox).c_str());
        return;
    }
    // Read before the pictures may be moved into memory below, as the log line still needs it.
    const bool fullSize = pictures.full.Present();
    std::shared_ptr<const AlarmPictures> inMemory;
    // When storing failed, the mail carries the pictures itself, with alarm id 0; otherwise the id
    // is enough and no copy stays in memory.
    if (!alarmId) {
        inMemory = std::make_shared<const AlarmPictures>(std::move(pictures));
    }
    const int64_t id = queue_.AddAlarm(cid, upload.mailbox, alarmId.value_or(0), now, inMemory);
    Log(LogLevel::Info, kArea, "CID %d: alarm %lld %s%s, mail %lld to %s queued", cid,
        static_cast<long long>(alarmId.value_or(0)), alarmId ? "stored" : "kept in memory",
        fullSize ? " with full-size pictures" : "", static_cast<long long>(id),
        Printable(upload.mailbox).c_str());
    mailQueued_();
}
