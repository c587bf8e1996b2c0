// The alarm mail of relay nodes that share their cameras: a JetStream work queue, so that
// exactly one node sends each mail, and a node that dies while sending leaves it to another.
//
//   stream OSTAVEL_MAIL    work-queue retention: one message ("id N") per mail on
//                          ostavel.mail.<cid>, taken by the durable pull consumer "mailers"
//                          with explicit acknowledgement; one not acknowledged within the ack
//                          wait (longer than any send) goes to another node
//   bucket ostavel_mail    mail.<id>: the mail (camera, address, the alarms it tells of, the
//                          alarm whose pictures travel, attempts); slot.<cid>.<kind>: the
//                          camera's last slot and last mail sent, so that the rate window and
//                          the back-off hold whichever node sends
//
// An alarm that comes within a camera's rate window joins the mail that waits for the next
// slot, as on one node. While NATS is away mails wait in the node's SQLite queue and are handed
// to the work queue when it is back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cluster/nats_kv.h"
#include "cluster/nats_stream.h"
#include "cluster/record_text.h"
#include "mail/mail_composer.h"
#include "mail/mail_options.h"
#include "mail/mail_queue.h"
#include "mail/smtp_sender.h"
#include "store/alarm_store.h"

struct ClusterMailSettings {
    MailTimings timings;
    // A mail taken and not acknowledged within this goes to another node.
    int64_t ackWaitMs = 180000;
    int replicas = 1;
};

class ClusterMail : public MailIntake {
  public:
    using Clock = std::function<int64_t()>;
    ClusterMail(NatsClient& client, KvBucket& state, MailQueue& local, AlarmShelf& alarms,
                ClusterMailSettings settings, Clock nowMs);
    ~ClusterMail() override;
    ClusterMail(const ClusterMail&) = delete;
    ClusterMail& operator=(const ClusterMail&) = delete;

    // The stream and its consumer; false and a message when they cannot be made.
    bool Open(std::string& error);

    int64_t AddAlarm(int32_t cid, const std::string& mailbox, int64_t alarmId, int64_t atMs,
                     std::shared_ptr<const AlarmPictures> pictures) override;
    int64_t AddTest(int32_t cid, const std::string& mailbox, int64_t atMs) override;

    // Sends mails from the work queue on a thread of its own (a node with a mail server).
    void StartSending(std::unique_ptr<SmtpSender> sender, MailTexts texts, std::string from);
    // Ends a send under way (the mail goes back to the queue at once) and the thread.
    void Stop();
    // NATS is back: the mails this node kept meanwhile go into the work queue. movedAlarms
    // maps the ids their alarms had here to those they have in NATS now.
    void HandOnLocalMails(const std::map<int64_t, int64_t>& movedAlarms);

    // Mails waiting in the work queue and in this node's keeping.
    size_t WaitingCount();
    uint64_t SentCount() const { return sentCount_.load(); }
    uint64_t FailedCount() const { return failedCount_.load(); }
    // Mails the mail server refused for good.
    uint64_t RefusedCount() const { return refusedCount_.load(); }
    // Mails dropped after being tried for longer than the give-up time.
    uint64_t ExpiredCount() const { return expiredCount_.load(); }

  private:
    struct Mail;
    int64_t Add(int32_t cid, MailKind kind, const std::string& mailbox, int64_t alarmId,
                const std::vector<int64_t>& timesMs, int64_t createdMs);
    std::optional<int64_t> JoinWaiting(int32_t cid, MailKind kind, const std::string& mailbox,
                                       const std::string& mailKey, int64_t atMs);
    // Reads the camera's slot record, lets change edit it (false: it stays as it is) and writes
    // it back; once more when another node wrote it in between.
    void ChangeSlot(int32_t cid, MailKind kind, const std::function<bool(RecordText&)>& change);
    void NoteSlot(int32_t cid, MailKind kind, int64_t slotMs, int64_t mailId);
    void NoteSent(int32_t cid, MailKind kind, int64_t mailId);
    int64_t LastSentMs(int32_t cid, MailKind kind);
    void Run();
    void Handle(natsMsg* message);
    void Send(natsMsg* message, Mail& mail, uint64_t revision);

    NatsClient& client_;
    KvBucket& state_;
    MailQueue& local_;
    AlarmShelf& alarms_;
    const ClusterMailSettings settings_;
    Clock nowMs_;

    natsSubscription* puller_ = nullptr;
    std::unique_ptr<SmtpSender> sender_;
    MailTexts texts_;
    std::string from_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex handOnLock_;
    std::atomic<uint64_t> sentCount_{0};
    std::atomic<uint64_t> failedCount_{0};
    std::atomic<uint64_t> refusedCount_{0};
    std::atomic<uint64_t> expiredCount_{0};
};
