/*
 * Shares outgoing mails among the nodes. A mail is a record in the state bucket plus a small
 * work-queue item that carries only its id, so the record can still change while the item waits.
 * Add writes both and notes the mail's slot for that camera and kind, which spaces mails by the
 * rate window. The thread started by StartSending fetches an item, Handle checks the times and
 * claims the record by its revision, and Send delivers the mail and then removes it or schedules a
 * retry. When NATS does not take a mail it goes to the local queue, and HandOnLocalMails passes it
 * on later. Open has to succeed before anything can be fetched.
 */
#include "cluster/cluster_mail.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "cluster/record_text.h"
#include "common/log_text.h"
#include "mail/mail_delivery.h"

namespace {

constexpr char kArea[] = "mail";
constexpr char kStream[] = "OSTAVEL_MAIL";
// The same durable name on every node, so they draw from one consumer and share its items.
constexpr char kConsumer[] = "mailers";
constexpr int kAttempts = 32;
constexpr int64_t kNanosecondsPerMs = int64_t{1000} * 1000;

// JoinWaiting cuts the id out again after the five characters of "mail.", so the two have to
// change together.
std::string MailKey(int64_t id) {
    return "mail." + std::to_string(id);
}

// One record per camera and kind, so a test mail does not use up the window of the alarm mails.
// The kind's number is part of the key, and renumbering MailKind would lose touch with the records
// stored.
std::string SlotKey(int32_t cid, MailKind kind) {
    return "slot." + std::to_string(cid) + "." + std::to_string(static_cast<int>(kind));
}

// Drawn at random, so the nodes need no common counter. Shifting 64 bits by 11 leaves 53, at most
// 9007199254740991. Zero is drawn again because 0 means "no mail" in Add and in the slot's "open".
int64_t NewMailId() {
    uint64_t random = 0;
    while (random == 0) {
        randombytes_buf(&random, sizeof random);
        random >>= 11;  // small enough for a JSON number, positive
    }
    return static_cast<int64_t>(random);
}

std::string JoinTimes(const std::vector<int64_t>& times) {
    std::string text;
    for (int64_t time : times) {
        text += (text.empty() ? "" : ",") + std::to_string(time);
    }
    return text;
}

// "10,20" gives 10 and 20, an empty text gives no times, and a part that is not a number is left
// out.
std::vector<int64_t> SplitTimes(const std::string& text) {
    std::vector<int64_t> times;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        int64_t value = 0;
        if (std::from_chars(part.data(), part.data() + part.size(), value).ec == std::errc()) {
            times.push_back(value);
        }
    }
    return times;
}

}  // namespace

// A mail as its record in the bucket holds it. Each change writes the whole record anew, so a new
// field has to go into both Text and Parse. The id is not in the text, as it is part of the key.
struct ClusterMail::Mail {
    QueuedMail queued;
    std::string state = "waiting";  // waiting, sending (taken by a node), retrying

    std::string Text() const {
        RecordText record;
        record.Set("cid", queued.cid)
            .Set("kind", static_cast<int>(queued.kind))
            .Set("mailbox", queued.mailbox)
            .Set("created_ms", queued.createdMs)
            .Set("due_ms", queued.dueMs)
            .Set("attempts", queued.attempts)
            .Set("alarm_id", queued.alarmId)
            .Set("alarm_times", JoinTimes(queued.alarmTimesMs))
            .Set("more_alarms", queued.moreAlarms)
            .Set("state", state);
        return record.Text();
    }
    // Camera, kind and mailbox have to be there, otherwise Handle drops the mail as unreadable.
    // Missing numbers become 0, and a due time of 0 means due at once.
    static std::optional<Mail> Parse(int64_t id, std::string_view text) {
        const RecordText record = RecordText::Parse(text);
        const auto cid = record.Number("cid");
        const auto kind = record.Number("kind");
        if (!cid || !kind || record.Get("mailbox").empty()) {
            return std::nullopt;
        }
        Mail mail;
        mail.queued.id = id;
        mail.queued.cid = static_cast<int32_t>(*cid);
        // Any number other than that of Test is read as an alarm mail.
        mail.queued.kind =
            *kind == static_cast<int>(MailKind::Test) ? MailKind::Test : MailKind::Alarm;
        mail.queued.mailbox = record.Get("mailbox");
        mail.queued.createdMs = record.Number("created_ms").value_or(0);
        mail.queued.dueMs = record.Number("due_ms").value_or(0);
        mail.queued.attempts = static_cast<int>(record.Number("attempts").value_or(0));
        mail.queued.alarmId = record.Number("alarm_id").value_or(0);
        mail.queued.alarmTimesMs = SplitTimes(record.Get("alarm_times"));
        mail.queued.moreAlarms = record.Number("more_alarms").value_or(0);
        mail.state = record.Get("state");
        return mail;
    }
};

ClusterMail::ClusterMail(NatsClient& client, KvBucket& state, MailQueue& local, AlarmShelf& alarms,
                         ClusterMailSettings settings, Clock nowMs)
    : client_(client),
      state_(state),
      local_(local),
      alarms_(alarms),
      settings_(settings),
      nowMs_(std::move(nowMs)) {}

ClusterMail::~ClusterMail() {
    // The thread has to end first, since it fetches through puller_.
    Stop();
    if (puller_ != nullptr) {
        // Destroyed, not unsubscribed: the durable consumer belongs to every node.
        natsSubscription_Destroy(puller_);
    }
}

// Each step needs the one before: the stream, the consumer on it, then the subscription bound to
// that consumer. A node that starts later finds the first two already made.
bool ClusterMail::Open(std::string& error) {
    StreamSettings stream;
    stream.name = kStream;
    stream.subjects = {"ostavel.mail.>"};
    // An item stays in the stream until it is acknowledged or terminated, which is why
    // WaitingCount can use the number of messages.
    stream.retention = js_WorkQueuePolicy;
    stream.replicas = settings_.replicas;
    stream.maxMessageBytes = 1024;
    if (!EnsureStream(client_, stream, error)) {
        return false;
    }
    jsConsumerConfig consumer;
    jsConsumerConfig_Init(&consumer);
    consumer.Durable = kConsumer;
    consumer.AckPolicy = js_AckExplicit;
    // An item without an answer for this long is delivered again, which is how the mail of a
    // stopped node reaches another. Send does not extend the time, so it has to be longer than a
    // delivery takes. The library counts in nanoseconds: 30000 ms become 30000000000.
    consumer.AckWait = settings_.ackWaitMs * kNanosecondsPerMs;
    // No limit on deliveries, because each wait for a due time or a retry uses one up. MailGivenUp
    // decides when to stop trying.
    consumer.MaxDeliver = -1;
    consumer.DeliverPolicy = js_DeliverAll;
    jsConsumerInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    // Asked only to choose between update and add, so changed settings also reach a consumer that
    // exists already.
    natsStatus status =
        js_GetConsumerInfo(&info, client_.JetStream(), kStream, kConsumer, nullptr, &code);
    jsConsumerInfo_Destroy(info);
    info = nullptr;
    status = status == NATS_OK
                 ? js_UpdateConsumer(&info, client_.JetStream(), kStream, &consumer, nullptr, &code)
                 : js_AddConsumer(&info, client_.JetStream(), kStream, &consumer, nullptr, &code);
    jsConsumerInfo_Destroy(info);
    if (status != NATS_OK) {
        error = std::string("cannot make the mail consumer: ") + NatsErrorText(status);
        return false;
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    // Naming stream and consumer binds the subscription to the shared consumer made above.
    options.Stream = kStream;
    options.Consumer = kConsumer;
    status = js_PullSubscribe(&puller_, client_.JetStream(), "ostavel.mail.>", kConsumer, nullptr,
                              &options, &code);
    if (status != NATS_OK) {
        error = std::string("cannot take mails from the work queue: ") + NatsErrorText(status);
        return false;
    }
    return true;
}

// Adds the alarm to a mail that is already queued, so that several alarms within one window share
// a mail. Without a result the caller queues a mail of its own.
std::optional<int64_t> ClusterMail::JoinWaiting(int32_t cid, MailKind kind,
                                                const std::string& mailbox,
                                                const std::string& mailKey, int64_t atMs) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        KvValue value;
        // A missing record means the mail was sent or dropped in the meantime.
        if (state_.Get(mailKey, value) != KvResult::Done) {
            return std::nullopt;
        }
        const int64_t id = std::stoll(mailKey.substr(5));
        std::optional<Mail> mail = Mail::Parse(id, value.value);
        // Only a mail that waits for its slot and was never tried takes the alarm along.
        if (!mail || mail->state != "waiting" || mail->queued.attempts != 0 ||
            mail->queued.cid != cid || mail->queued.kind != kind ||
            mail->queued.mailbox != mailbox || mail->queued.dueMs <= nowMs_()) {
            return std::nullopt;
        }
        TellOfAlarm(mail->queued, atMs);
        // If a node claims the mail between the read and this write, the revision no longer fits.
        // The next try then sees the state "sending" and gives up joining, so no alarm is added to
        // a mail already on its way.
        const KvResult written = state_.Update(mailKey, mail->Text(), value.revision);
        if (written == KvResult::Done) {
            Log(LogLevel::Debug, kArea,
                "CID %d: %s mail %lld waits for its slot and now tells of %zu alarm(s)", cid,
                kind == MailKind::Alarm ? "alarm" : "test", static_cast<long long>(id),
                mail->queued.alarmTimesMs.size());
            return id;
        }
        if (written != KvResult::Conflict) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Reads the slot record, lets change edit it and writes it back if nobody else did so meanwhile.
// change may run several times, each time on a fresh record, and returns false to leave it as it
// is. If the bucket is away or the tries run out, the slot stays unchanged and the caller is not
// told.
void ClusterMail::ChangeSlot(int32_t cid, MailKind kind,
                             const std::function<bool(RecordText&)>& change) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        KvValue value;
        const KvResult read = state_.Get(SlotKey(cid, kind), value);
        if (read == KvResult::Unavailable) {
            return;
        }
        RecordText slot = read == KvResult::Done ? RecordText::Parse(value.value) : RecordText();
        if (!change(slot)) {
            return;
        }
        const KvResult written =
            read == KvResult::Done ? state_.Update(SlotKey(cid, kind), slot.Text(), value.revision)
                                   : state_.Create(SlotKey(cid, kind), slot.Text());
        if (written != KvResult::Conflict) {
            return;
        }
    }
}

void ClusterMail::NoteSlot(int32_t cid, MailKind kind, int64_t slotMs, int64_t mailId) {
    ChangeSlot(cid, kind, [&](RecordText& slot) {
        // The slot time only moves forward, otherwise a slower node could set it back and two
        // mails would get the same window.
        if (slot.Number("slot_ms").value_or(0) > slotMs) {
            return false;  // another node's mail has the later slot and takes what comes next
        }
        slot.Set("slot_ms", slotMs).Set("open", mailId);
        return true;
    });
}

void ClusterMail::NoteSent(int32_t cid, MailKind kind, int64_t mailId) {
    ChangeSlot(cid, kind, [&](RecordText& slot) {
        slot.Set("sent_ms", nowMs_());
        // A newer mail may have become the open one meanwhile, and alarms have to go on joining
        // that one.
        if (slot.Number("open").value_or(0) == mailId) {
            slot.Set("open", int64_t{0});
        }
        return true;
    });
}

// 0 stands both for no mail sent yet and for a record that cannot be read.
int64_t ClusterMail::LastSentMs(int32_t cid, MailKind kind) {
    KvValue value;
    if (state_.Get(SlotKey(cid, kind), value) != KvResult::Done) {
        return 0;
    }
    return RecordText::Parse(value.value).Number("sent_ms").value_or(0);
}

// Returns the id of the new mail or of the one the alarm joined, and 0 when nothing was queued, so
// that the caller can keep the mail locally.
int64_t ClusterMail::Add(int32_t cid, MailKind kind, const std::string& mailbox, int64_t alarmId,
                         const std::vector<int64_t>& timesMs, int64_t createdMs) {
    const int64_t now = nowMs_();
    KvValue slotValue;
    const KvResult slotRead = state_.Get(SlotKey(cid, kind), slotValue);
    if (slotRead == KvResult::Unavailable) {
        return 0;
    }
    const RecordText slot =
        slotRead == KvResult::Done ? RecordText::Parse(slotValue.value) : RecordText();
    // Only a mail with a single time can join, as JoinWaiting takes just one. A local mail that
    // tells of several alarms gets its own record.
    if (const int64_t open = slot.Number("open").value_or(0); open > 0 && timesMs.size() == 1) {
        if (auto joined = JoinWaiting(cid, kind, mailbox, MailKey(open), timesMs.front())) {
            return *joined;
        }
    }
    const int64_t lastSlot = slot.Number("slot_ms").value_or(0);
    Mail mail;
    mail.queued.id = NewMailId();
    mail.queued.cid = cid;
    mail.queued.kind = kind;
    mail.queued.mailbox = mailbox;
    mail.queued.createdMs = createdMs;
    // One window after the latest slot given out, which may itself lie ahead, so mails line up a
    // window apart. With a window of 600000 and a last slot of 1000000, a mail at 1200000 is due
    // at 1600000, and one at 2000000 is due at once.
    mail.queued.dueMs =
        lastSlot > 0 ? std::max(now, lastSlot + settings_.timings.rateWindowMs) : now;
    mail.queued.alarmId = alarmId;
    mail.queued.alarmTimesMs = timesMs;
    // The record comes before the item, because Handle takes an item without a record for a mail
    // already sent and would acknowledge it away.
    if (state_.Create(MailKey(mail.queued.id), mail.Text()) != KvResult::Done) {
        return 0;
    }
    const std::string item = "id " + std::to_string(mail.queued.id) + "\n";
    if (PublishToStream(client_, "ostavel.mail." + std::to_string(cid),
                        std::span(reinterpret_cast<const uint8_t*>(item.data()), item.size()),
                        "mail-" + std::to_string(mail.queued.id)) == 0) {
        // Without an item no node would ever pick the record up, and the caller now keeps the mail
        // in its local queue.
        state_.Delete(MailKey(mail.queued.id));
        return 0;
    }
    // Last, so that "open" names only mails that are really queued.
    NoteSlot(cid, kind, mail.queued.dueMs, mail.queued.id);
    return mail.queued.id;
}

// The connection can break after Connected() said yes; Add then returns 0 and the mail takes the
// same way into the local queue.
int64_t ClusterMail::AddAlarm(int32_t cid, const std::string& mailbox, int64_t alarmId,
                              int64_t atMs, std::shared_ptr<const AlarmPictures> pictures) {
    if (!pictures && client_.Connected()) {
        if (const int64_t id = Add(cid, MailKind::Alarm, mailbox, alarmId, {atMs}, atMs); id > 0) {
            return id;
        }
    }
    // Kept by this node until NATS takes it (pictures that were stored nowhere stay with it).
    Log(LogLevel::Warning, kArea, "CID %d: the mail waits on this node until NATS is back", cid);
    return local_.AddAlarm(cid, mailbox, alarmId, atMs, std::move(pictures));
}

int64_t ClusterMail::AddTest(int32_t cid, const std::string& mailbox, int64_t atMs) {
    if (client_.Connected()) {
        // Alarm id 0, as a test mail belongs to no alarm. Its one time lets a second test join a
        // first that still waits.
        if (const int64_t id = Add(cid, MailKind::Test, mailbox, 0, {atMs}, atMs); id > 0) {
            return id;
        }
    }
    Log(LogLevel::Warning, kArea, "CID %d: the test mail waits on this node until NATS is back",
        cid);
    return local_.AddTest(cid, mailbox, atMs);
}

// Needs the ids from MoveLocalAlarms, so the alarms have to move first; a mail whose alarm is not
// in the map keeps the id it has.
void ClusterMail::HandOnLocalMails(const std::map<int64_t, int64_t>& movedAlarms) {
    // Two runs at once would both see the same waiting mails and queue them twice.
    std::lock_guard guard(handOnLock_);
    size_t handed = 0;
    for (const QueuedMail& mail : local_.Waiting()) {
        if (mail.pictures) {
            continue;  // its pictures exist only in this node's memory: sent from here later
        }
        int64_t alarmId = mail.alarmId;
        if (auto moved = movedAlarms.find(alarmId); moved != movedAlarms.end()) {
            alarmId = moved->second;
        }
        // Add takes at least one time from here, so a mail without alarm times passes on when it
        // was created.
        const std::vector<int64_t> times =
            mail.alarmTimesMs.empty() ? std::vector<int64_t>{mail.createdMs} : mail.alarmTimesMs;
        if (Add(mail.cid, mail.kind, mail.mailbox, alarmId, times, mail.createdMs) == 0) {
            break;  // NATS is away again
        }
        // Leaves the local queue only once the shared one has the mail.
        local_.HandedOn(mail);
        ++handed;
    }
    if (handed > 0) {
        Log(LogLevel::Info, kArea, "%zu mail(s) kept while NATS was away handed to the work queue",
            handed);
    }
}

// Includes mails being sent or waiting for a retry, as their items stay in the stream. Alarms that
// joined one mail count once, and without the stream's state only the local mails are counted.
size_t ClusterMail::WaitingCount() {
    const std::optional<StreamState> stream = StreamStateOf(client_, kStream);
    return local_.WaitingCount() + (stream ? static_cast<size_t>(stream->messages) : 0);
}

// The members are set before the thread starts, because Run reads them without a lock. A second
// call while the thread is running would end the program, as a joinable std::thread may not be
// assigned to.
void ClusterMail::StartSending(std::unique_ptr<SmtpSender> sender, MailTexts texts,
                               std::string from) {
    sender_ = std::move(sender);
    texts_ = std::move(texts);
    from_ = std::move(from);
    thread_ = std::thread([this] { Run(); });
}

// Waits for the fetch or delivery in progress. It can be called again, as the destructor does, but
// nothing here clears stopping_, so sending does not resume afterwards.
void ClusterMail::Stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ClusterMail::Run() {
    while (!stopping_.load()) {
        if (!client_.Connected() || puller_ == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        natsMsgList list{};
        jsErrCode code = static_cast<jsErrCode>(0);
        // One item at a time, so none sits here with its ack time running while another is sent.
        // The wait of 500 ms bounds how long Stop has to wait when the queue is empty.
        const natsStatus status = natsSubscription_Fetch(&list, puller_, 1, 500, &code);
        if (status == NATS_OK) {
            for (int i = 0; i < list.Count; ++i) {
                Handle(list.Msgs[i]);
            }
        } else if (status != NATS_TIMEOUT) {
            // A timeout just means there was no mail. Other errors can return at once, and the
            // pause keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Frees the messages too, so Handle and Send may not keep them.
        natsMsgList_Destroy(&list);
    }
}

// Decides whether the item is sent now, and answers it on every path: acknowledged, terminated or
// given back. An item left unanswered would block until the ack wait ends.
void ClusterMail::Handle(natsMsg* message) {
    const RecordText item = RecordText::Parse(MessageText(message));
    // An unreadable item gives 0, which NewMailId never hands out, so no record is found and the
    // item is acknowledged.
    const int64_t id = item.Number("id").value_or(0);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        KvValue value;
        const KvResult read = state_.Get(MailKey(id), value);
        if (read == KvResult::NotFound) {
            natsMsg_Ack(message, nullptr);  // sent already, by a node that stopped before its ack
            return;
        }
        if (read != KvResult::Done) {
            natsMsg_Nak(message, nullptr);
            return;
        }
        std::optional<Mail> mail = Mail::Parse(id, value.value);
        if (!mail) {
            Log(LogLevel::Error, kArea, "mail %lld: unreadable in the work queue; dropped",
                static_cast<long long>(id));
            state_.Delete(MailKey(id));
            natsMsg_Term(message, nullptr);
            return;
        }
        const int64_t now = nowMs_();
        if (now < mail->queued.dueMs) {
            // The stream delivers items at once, so the record's due time is kept here: due at
            // 1600000 and now 1200000 gives the item back for 400000 ms.
            natsMsg_NakWithDelay(message, mail->queued.dueMs - now, nullptr);
            return;
        }
        // The window holds at sending time too, whichever node sent the last one.
        const int64_t lastSent = LastSentMs(mail->queued.cid, mail->queued.kind);
        if (lastSent > 0 && now - lastSent < settings_.timings.rateWindowMs) {
            // With a window of 600000 and the last mail sent at 1000000, an item handled at
            // 1100000 comes back after 500000 ms.
            natsMsg_NakWithDelay(message, lastSent + settings_.timings.rateWindowMs - now, nullptr);
            return;
        }
        if (mail->state == "sending") {
            Log(LogLevel::Warning, kArea,
                "CID %d: mail %lld was taken by a node that stopped before it was sent; sent "
                "from here",
                mail->queued.cid, static_cast<long long>(id));
        }
        mail->state = "sending";
        uint64_t revision = 0;
        // Claims the mail: of two nodes with the same revision only one write succeeds. Send needs
        // the new revision for its own update of the record.
        const KvResult taken = state_.Update(MailKey(id), mail->Text(), value.revision, &revision);
        if (taken == KvResult::Conflict) {
            // The next round reads the record again, so the mail goes out with the alarm that
            // joined, and the times are checked anew.
            continue;  // an alarm joined it a moment ago
        }
        if (taken != KvResult::Done) {
            natsMsg_Nak(message, nullptr);
            return;
        }
        Send(message, *mail, revision);
        return;
    }
    // The record changed at every try; the item comes back in a second.
    natsMsg_NakWithDelay(message, 1000, nullptr);
}

// Called with the record claimed as "sending". Success, refusal and giving up delete the record
// and finish the item; a stop or a failure worth another try writes "retrying" and gives it back.
void ClusterMail::Send(natsMsg* message, Mail& mail, uint64_t revision) {
    QueuedMail& queued = mail.queued;
    const std::shared_ptr<const AlarmPictures> pictures = PicturesToSend(queued, alarms_);
    // An alarm whose pictures can no longer be loaded is still mailed, just without them.
    const bool attached = queued.kind == MailKind::Alarm && pictures != nullptr;
    const ComposedMail composed = ComposeMail(queued, texts_, from_, attached, nowMs_());
    SmtpFailure failure;
    if (sender_->Send(composed, pictures.get(), stopping_, failure)) {
        ++sentCount_;
        // Starts the rate window for all nodes and closes the slot to further alarms.
        NoteSent(queued.cid, queued.kind, queued.id);
        // Without its record a late redelivery (the ack did not arrive) sends nothing.
        state_.Delete(MailKey(queued.id));
        natsMsg_AckSync(message, nullptr, nullptr);
        LogMailSent(queued, attached);
        return;
    }
    if (stopping_.load()) {
        Log(LogLevel::Info, kArea,
            "CID %d: mail %lld goes back to the work queue (the relay stops)", queued.cid,
            static_cast<long long>(queued.id));
        // The attempt is not counted, as the failure came from stopping. "retrying" keeps the next
        // node from reporting a mail lost by a stopped one.
        mail.state = "retrying";
        state_.Update(MailKey(queued.id), mail.Text(), revision);
        natsMsg_Nak(message, nullptr);
        return;
    }
    ++failedCount_;
    const std::string& error = failure.text;
    const int64_t now = nowMs_();
    const int attempts = queued.attempts + 1;
    // A permanent refusal ends the mail at the first attempt, other failures only once MailGivenUp
    // says so. The item is terminated, so it is not delivered again.
    if (failure.permanent || MailGivenUp(queued, settings_.timings, now)) {
        if (failure.permanent) {
            ++refusedCount_;
            LogMailRefused(queued, error);
        } else {
            ++expiredCount_;
            LogMailDropped(queued, attempts, now, error);
        }
        state_.Delete(MailKey(queued.id));
        natsMsg_Term(message, nullptr);
        return;
    }
    const int64_t delay = RetryDelayMs(settings_.timings, attempts);
    LogMailRetry(queued, error, delay);
    queued.attempts = attempts;
    // The due time in the record matches the delay of the item. Should the item arrive earlier,
    // Handle sends it back for the rest. The raised attempts also keep new alarms from joining
    // this mail.
    queued.dueMs = now + delay;
    mail.state = "retrying";
    state_.Update(MailKey(queued.id), mail.Text(), revision);
    natsMsg_NakWithDelay(message, delay, nullptr);
}
