// The mails still to be sent, kept in SQLite so that a restart loses none: when each is due,
// how often it was tried, and which alarms it tells of. At most one alarm mail (and one test
// mail) per camera per rate window: alarms that come within a window go into the mail that
// waits for the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mail/mail_options.h"
#include "store/alarm_store.h"
#include "store/database.h"

enum class MailKind : int { Alarm = 1, Test = 2 };

struct QueuedMail {
    int64_t id = 0;  // negative: kept in memory only (the database could not be written)
    int32_t cid = 0;
    MailKind kind = MailKind::Alarm;
    std::string mailbox;
    int64_t createdMs = 0;
    int64_t dueMs = 0;
    int attempts = 0;
    int64_t alarmId = 0;                            // whose pictures travel; 0: none stored
    std::vector<int64_t> alarmTimesMs;              // every alarm the mail tells of, oldest first
    std::shared_ptr<const AlarmPictures> pictures;  // when they exist in memory only
};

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
    MailQueue(Database& database, MailTimings timings, Clock nowMs);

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

    // The mail due first, if it is due at nowMs.
    std::optional<QueuedMail> NextDue();
    // When the next mail is due; nothing when none waits.
    std::optional<int64_t> EarliestDue();
    void MarkSent(const QueuedMail& mail);
    // Schedules the next attempt (back-off doubling up to the maximum); false when the mail
    // has been tried for longer than the give-up time and is dropped (logged).
    bool MarkFailed(const QueuedMail& mail, const std::string& error);
    // Moves a mail to a later due time without counting an attempt.
    void Postpone(const QueuedMail& mail, int64_t dueMs);
    // When a mail of this camera and kind last went out; 0 when never.
    int64_t LastSentMs(int32_t cid, MailKind kind);
    size_t WaitingCount();
    // Mails that went out, and send attempts that failed, since the start.
    uint64_t SentCount() const { return sentCount_.load(); }
    uint64_t FailedCount() const { return failedCount_.load(); }

  private:
    int64_t Add(int32_t cid, MailKind kind, const std::string& mailbox, int64_t alarmId,
                int64_t atMs, std::shared_ptr<const AlarmPictures> pictures);
    int64_t NextSlot(int32_t cid, MailKind kind, int64_t now);
    // What memory holds of a mail that leaves the queue: its pictures, and the mail itself when
    // it lives in memory only (then true: there is nothing in the database to update).
    bool ForgetInMemory(const QueuedMail& mail);
    // The pictures of a stored mail that exist in memory only.
    void AttachMemoryPictures(QueuedMail& mail);

    Database& database_;
    const MailTimings timings_;
    Clock nowMs_;
    // Mails the database could not take (a full disk), and pictures that exist only here.
    std::mutex memoryLock_;
    std::map<int64_t, QueuedMail> memoryOnly_;
    std::map<int64_t, std::shared_ptr<const AlarmPictures>> memoryPictures_;
    int64_t nextMemoryId_ = -1;
    std::atomic<uint64_t> sentCount_{0};
    std::atomic<uint64_t> failedCount_{0};
};
