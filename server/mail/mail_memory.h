// What the mail queue holds in memory because the database could not take it (a full disk):
// whole mails, and the pictures of stored mails whose alarm could not be stored. Bounded in
// count and bytes: the oldest goes first to make room, logged and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mail/mail_options.h"
#include "mail/queued_mail.h"

class MailMemory {
  public:
    explicit MailMemory(MailMemoryLimits limits) : limits_(limits) {}

    // Keeps a mail the database could not take and gives it its id (negative).
    int64_t Keep(QueuedMail mail);
    // Adds an alarm to a mail of this camera kept here that waits for its slot (same kind and
    // mailbox, never tried, due after nowMs); its id, or nothing when there is none.
    std::optional<int64_t> Join(int32_t cid, MailKind kind, const std::string& mailbox,
                                int64_t atMs, int64_t nowMs,
                                const std::shared_ptr<const AlarmPictures>& pictures);
    // The pictures of a mail in the database, kept here while it waits.
    void KeepPictures(int64_t id, int64_t createdMs, std::shared_ptr<const AlarmPictures> pictures);
    std::shared_ptr<const AlarmPictures> PicturesOf(int64_t id);

    // The oldest mail kept here that is due at nowMs.
    std::optional<QueuedMail> OldestDue(int64_t nowMs);
    std::optional<int64_t> EarliestDue();
    // The latest rate slot a mail kept here takes for this camera and kind (0: none).
    int64_t LatestSlot(int32_t cid, MailKind kind, int64_t rateWindowMs);
    // A new due time (and attempt count) for a mail kept here.
    void Reschedule(int64_t id, int64_t dueMs, std::optional<int> attempts);
    // The mail leaves the queue: whatever is kept of it here goes.
    void Forget(int64_t id);

    std::vector<QueuedMail> Mails();
    size_t MailCount();
    // Mails dropped to make room since the start.
    uint64_t DroppedCount() const;

  private:
    struct KeptPictures {
        int64_t createdMs = 0;
        std::shared_ptr<const AlarmPictures> pictures;
    };
    // Drops the oldest until one more entry of `bytes` fits. Lock held.
    void MakeRoom(size_t bytes);
    void Release(size_t bytes) { bytes_ = bytes_ > bytes ? bytes_ - bytes : 0; }

    const MailMemoryLimits limits_;
    mutable std::mutex lock_;
    std::map<int64_t, QueuedMail> mails_;
    std::map<int64_t, KeptPictures> pictures_;
    size_t bytes_ = 0;
    int64_t nextId_ = -1;
    uint64_t dropped_ = 0;
};
