// The mails still to be sent, kept in SQLite so that a restart loses none: when each is due,
// how often it was tried, and which alarms it tells of. At most one alarm mail (and one test
// mail) per camera per rate window: alarms that come within a window go into the mail that
// waits for the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/mail_memory.h"
#include "mail/mail_options.h"
#include "mail/queued_mail.h"
#include "store/alarm_store.h"
#include "store/database.h"

// Where alarm and test mails are handed in: this relay's queue in SQLite (MailQueue), or the
// NATS work queue that every relay node sends from (ClusterMail).
class MailIntake {
  public:
    virtual ~MailIntake() = default;
    // pictures: the alarm's pictures when they were not stored (alarmId 0). Returns the
    // mail's id.
    virtual int64_t AddAlarm(int32_t cid, const std::string& mailbox, int64_t alarmId, int64_t atMs,
                             std::shared_ptr<const AlarmPictures> pictures) = 0;
    virtual int64_t AddTest(int32_t cid, const std::string& mailbox, int64_t atMs) = 0;
};

class MailQueue : public MailIntake {
  public:
    using Clock = std::function<int64_t()>;
    MailQueue(Database& database, MailTimings timings, Clock nowMs,
              MailMemoryLimits memoryLimits = {});

    // The alarm goes into this camera's waiting mail to the same address, or a new mail due
    // at the camera's next free slot. pictures: the alarm's pictures when they were not
    // stored. Returns the mail's id.
    int64_t AddAlarm(int32_t cid, const std::string& mailbox, int64_t alarmId, int64_t atMs,
                     std::shared_ptr<const AlarmPictures> pictures) override;
    int64_t AddTest(int32_t cid, const std::string& mailbox, int64_t atMs) override;
    // Every mail that waits, due first (handing them on to another queue).
    std::vector<QueuedMail> Waiting();
    // The mail went into another queue: it is no longer this one's (not counted as sent).
    void HandedOn(const QueuedMail& mail);

    // Of the mails due at nowMs, the one that waits longest.
    std::optional<QueuedMail> NextDue();
    // When the next mail is due; nothing when none waits.
    std::optional<int64_t> EarliestDue();
    void MarkSent(const QueuedMail& mail);
    // Schedules the next attempt (back-off doubling up to the maximum); false when the mail
    // has been tried for longer than the give-up time and is dropped (logged).
    bool MarkFailed(const QueuedMail& mail, const std::string& error);
    // The mail server refused the mail for good: it is not tried again (logged).
    void MarkRefused(const QueuedMail& mail, const std::string& error);
    // Moves a mail to a later due time without counting an attempt.
    void Postpone(const QueuedMail& mail, int64_t dueMs);
    // When a mail of this camera and kind last went out; 0 when never.
    int64_t LastSentMs(int32_t cid, MailKind kind);
    size_t WaitingCount();
    // The relay stops: the mails kept in memory go into the database if it takes them now
    // (without their pictures); what it cannot take is lost, logged.
    void KeepWhatMemoryHolds();

    // Since the start: mails that went out, send attempts that failed, and mails dropped
    // because the server refused them, because they were tried too long, or to bound memory.
    uint64_t SentCount() const { return sentCount_.load(); }
    uint64_t FailedCount() const { return failedCount_.load(); }
    uint64_t RefusedCount() const { return refusedCount_.load(); }
    uint64_t ExpiredCount() const { return expiredCount_.load(); }
    uint64_t DroppedFromMemoryCount() const { return memory_.DroppedCount(); }

  private:
    int64_t Add(int32_t cid, MailKind kind, const std::string& mailbox, int64_t alarmId,
                int64_t atMs, std::shared_ptr<const AlarmPictures> pictures);
    // The waiting mail of this camera in the database that takes the alarm along, if any.
    std::optional<int64_t> JoinStored(int32_t cid, MailKind kind, const std::string& mailbox,
                                      int64_t alarmId, int64_t atMs, int64_t now);
    int64_t NextSlot(int32_t cid, MailKind kind, int64_t now);
    // The mail leaves the queue with this state (sent or dropped).
    void Finish(const QueuedMail& mail, int state, int attempts);

    Database& database_;
    const MailTimings timings_;
    Clock nowMs_;
    // Mails the database could not take (a full disk), and pictures that exist only here.
    MailMemory memory_;
    std::atomic<uint64_t> sentCount_{0};
    std::atomic<uint64_t> failedCount_{0};
    std::atomic<uint64_t> refusedCount_{0};
    std::atomic<uint64_t> expiredCount_{0};
};
