/*
 * Queues alarm and test mails as SQLite rows, with MailMemory taking whole mails when an insert
 * fails. Add first tries to join a waiting mail, in the database and then in memory, and otherwise
 * creates one at the next free slot. A sender takes a mail from NextDue and reports back through
 * MarkSent, MarkFailed, MarkRefused or Postpone, since NextDue does not mark it as taken. The sign
 * of the id decides the path: negative ids live only in memory, others have a row. The database
 * lock may be held while memory takes its own, never the other way round.
 */
#include "mail/mail_queue.h"

#include <algorithm>
#include <sstream>

#include "common/log_text.h"
#include "mail/mail_delivery.h"

namespace {

constexpr char kArea[] = "mail";
// A mail's state: 0 while it waits (what the queries look for), then sent or dropped.
constexpr int kSent = 1;
constexpr int kDropped = 2;

// Times 1000 and 2000 become "1000,2000"; an empty list becomes an empty text, which SplitTimes
// turns back into an empty list.
std::string JoinTimes(const std::vector<int64_t>& times) {
    std::string text;
    for (int64_t time : times) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(time);
    }
    return text;
}

std::vector<int64_t> SplitTimes(const std::string& text) {
    std::vector<int64_t> times;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        if (!part.empty()) {
            // std::stoll throws on text that does not start with a number, so the column must hold
            // only what JoinTimes or Add wrote.
            times.push_back(std::stoll(part));
        }
    }
    return times;
}

// The waiting mails' columns, as MailFromRow reads them.
const std::string kSelectWaiting =
    "SELECT id, cid, kind, mailbox, created_ms, due_ms, attempts, alarm_id, alarm_times, "
    "more_alarms FROM mails WHERE state = 0";

// The numbers are column positions in kSelectWaiting, so both must change together. A row holds no
// pictures; the caller adds those that memory has.
QueuedMail MailFromRow(const Statement& row) {
    QueuedMail mail;
    mail.id = row.Int(0);
    mail.cid = static_cast<int32_t>(row.Int(1));
    mail.kind = row.Int(2) == static_cast<int>(MailKind::Test) ? MailKind::Test : MailKind::Alarm;
    mail.mailbox = row.Text(3);
    mail.createdMs = row.Int(4);
    mail.dueMs = row.Int(5);
    mail.attempts = static_cast<int>(row.Int(6));
    mail.alarmId = row.Int(7);
    mail.alarmTimesMs = SplitTimes(row.Text(8));
    mail.moreAlarms = row.Int(9);
    return mail;
}

}  // namespace

MailQueue::MailQueue(Database& database, MailTimings timings, Clock nowMs,
                     MailMemoryLimits memoryLimits)
    : database_(database), timings_(timings), nowMs_(std::move(nowMs)), memory_(memoryLimits) {
    // The clean-up runs once, at construction, and clears dropped mails as well; waiting ones stay
    // however old they are.
    auto lock = database_.Lock();
    // Sent mails are kept a day for the rate window, then forgotten.
    Statement forget = database_.Prepare("DELETE FROM mails WHERE state != 0 AND created_ms < ?1");
    forget.Bind(1, this->nowMs_() - int64_t{24} * 60 * 60 * 1000).Run();
}

// With a window of 60000 ms and a last slot at 100000, a mail at 130000 gets slot 160000, and one
// at 170000 may go at once. Rows in every state count, so a mail already sent still holds back the
// next.
int64_t MailQueue::NextSlot(int32_t cid, MailKind kind, int64_t now) {
    Statement last =
        database_.Prepare("SELECT MAX(slot_ms) FROM mails WHERE cid = ?1 AND kind = ?2");
    last.Bind(1, int64_t{cid}).Bind(2, int64_t{static_cast<int>(kind)});
    int64_t slot = now;
    // MAX over no rows still gives one row, which holds NULL.
    if (last.Step() && !last.IsNull(0)) {
        slot = std::max(now, last.Int(0) + timings_.rateWindowMs);
    }
    // Mails in memory have no row, so memory is asked too; its 0 for no mail loses to the slot
    // found above.
    return std::max(slot, memory_.LatestSlot(cid, kind, timings_.rateWindowMs));
}

std::optional<int64_t> MailQueue::JoinStored(int32_t cid, MailKind kind, const std::string& mailbox,
                                             int64_t alarmId, int64_t atMs, int64_t now) {
    // A mail that waits for its slot and was never tried takes the new alarm along.
    Statement waiting = database_.Prepare(
        "SELECT id, alarm_times, more_alarms FROM mails WHERE cid = ?1 AND kind = ?2 AND mailbox "
        "= ?3 AND state = 0 AND attempts = 0 AND due_ms > ?4 ORDER BY due_ms LIMIT 1");
    waiting.Bind(1, int64_t{cid})
        .Bind(2, int64_t{static_cast<int>(kind)})
        .Bind(3, mailbox)
        .Bind(4, now);
    if (!waiting.Step()) {
        return std::nullopt;
    }
    QueuedMail mail;
    mail.id = waiting.Int(0);
    mail.alarmTimesMs = SplitTimes(waiting.Text(1));
    mail.moreAlarms = waiting.Int(2);
    // The columns are copied out first, then the select is reset so that it does not stay open on
    // the row while that row is updated.
    waiting.Reset();
    TellOfAlarm(mail, atMs);
    // A mail made by an alarm that was not stored takes the pictures of the first that is.
    Statement update = database_.Prepare(
        "UPDATE mails SET alarm_times = ?2, more_alarms = ?3, alarm_id = CASE WHEN alarm_id = 0 "
        "THEN ?4 ELSE alarm_id END WHERE id = ?1");
    if (!update.Bind(1, mail.id)
             .Bind(2, JoinTimes(mail.alarmTimesMs))
             .Bind(3, mail.moreAlarms)
             .Bind(4, alarmId)
             .Run()) {
        // Add then goes on as if no waiting mail had matched, so the new alarm still gets a mail.
        return std::nullopt;
    }
    Log(LogLevel::Debug, kArea,
        "CID %d: %s mail %lld waits for its slot and now tells of %lld alarm(s)", cid,
        kind == MailKind::Alarm ? "alarm" : "test", static_cast<long long>(mail.id),
        static_cast<long long>(mail.alarmTimesMs.size()) + static_cast<long long>(mail.moreAlarms));
    return mail.id;
}

// One lock covers the search, the slot and the insert. Otherwise two alarms at the same moment
// could both find no waiting mail and take the same slot.
int64_t MailQueue::Add(int32_t cid, MailKind kind, const std::string& mailbox, int64_t alarmId,
                       int64_t atMs, std::shared_ptr<const AlarmPictures> pictures) {
    const int64_t now = nowMs_();
    auto lock = database_.Lock();
    if (const std::optional<int64_t> joined = JoinStored(cid, kind, mailbox, alarmId, atMs, now)) {
        return *joined;
    }
    if (const std::optional<int64_t> joined =
            memory_.Join(cid, kind, mailbox, atMs, now, pictures)) {
        return *joined;
    }
    const int64_t slot = NextSlot(cid, kind, now);
    // slot_ms and due_ms start out equal. Retries and Postpone move only due_ms, so the rate
    // window keeps counting from the slot the mail was given.
    Statement insert = database_.Prepare(
        "INSERT INTO mails(cid, kind, mailbox, created_ms, slot_ms, due_ms, alarm_id, "
        "alarm_times) VALUES(?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7)");
    if (insert.Bind(1, int64_t{cid})
            .Bind(2, int64_t{static_cast<int>(kind)})
            .Bind(3, mailbox)
            .Bind(4, now)
            .Bind(5, slot)
            .Bind(6, alarmId)
            .Bind(7, std::to_string(atMs))
            .Run()) {
        // The id is read under the same lock, before another insert can change it.
        const int64_t id = database_.LastInsertId();
        if (pictures) {
            // The row's id lets NextDue find the pictures again, and its creation time lets memory
            // compare their age with that of the mails it holds.
            memory_.KeepPictures(id, now, std::move(pictures));
        }
        return id;
    }
    // The database cannot take it (a full disk): the mail still goes out from memory.
    QueuedMail mail;
    mail.cid = cid;
    mail.kind = kind;
    mail.mailbox = mailbox;
    mail.createdMs = now;
    mail.dueMs = slot;
    mail.alarmId = alarmId;
    mail.alarmTimesMs = {atMs};
    mail.pictures = std::move(pictures);
    const int64_t id = memory_.Keep(std::move(mail));
    Log(LogLevel::Error, kArea,
        "CID %d: the mail queue in %s cannot be written; mail %lld is kept in memory only and "
        "is lost if the relay stops before it is sent",
        cid, database_.Path().c_str(), static_cast<long long>(id));
    return id;
}

int64_t MailQueue::AddAlarm(int32_t cid, const std::string& mailbox, int64_t alarmId, int64_t atMs,
                            std::shared_ptr<const AlarmPictures> pictures) {
    return Add(cid, MailKind::Alarm, mailbox, alarmId, atMs, std::move(pictures));
}

// Alarm id 0 and no pictures: PicturesToSend has nothing to look up for a test mail.
int64_t MailQueue::AddTest(int32_t cid, const std::string& mailbox, int64_t atMs) {
    return Add(cid, MailKind::Test, mailbox, 0, atMs, nullptr);
}

std::optional<QueuedMail> MailQueue::NextDue() {
    const int64_t now = nowMs_();
    std::optional<QueuedMail> next = memory_.OldestDue(now);
    auto lock = database_.Lock();
    Statement select = database_.Prepare(
        (kSelectWaiting + " AND due_ms <= ?1 ORDER BY created_ms, id LIMIT 1").c_str());
    select.Bind(1, now);
    // Column 4 is created_ms, and the older mail wins: one in memory from 5000 gives way to a row
    // from 4000. On a tie the mail in memory goes first.
    if (select.Step() && (!next || select.Int(4) < next->createdMs)) {
        next = MailFromRow(select);
        // Null unless memory holds pictures for this mail; PicturesToSend then tries the alarm's
        // stored ones.
        next->pictures = memory_.PicturesOf(next->id);
    }
    return next;
}

std::optional<int64_t> MailQueue::EarliestDue() {
    std::optional<int64_t> earliest = memory_.EarliestDue();
    auto lock = database_.Lock();
    Statement select = database_.Prepare("SELECT MIN(due_ms) FROM mails WHERE state = 0");
    if (select.Step() && !select.IsNull(0)) {
        earliest = std::min(earliest.value_or(select.Int(0)), select.Int(0));
    }
    return earliest;
}

// Forget runs for a stored mail too, as its pictures may be in memory. The row stays with its end
// state because NextSlot still needs its slot.
void MailQueue::Finish(const QueuedMail& mail, int state, int attempts) {
    memory_.Forget(mail.id);
    if (mail.id < 0) {
        return;
    }
    auto lock = database_.Lock();
    // The 1 in the CASE is kSent and must stay equal to it: sent_ms is written only for a mail
    // that went out.
    Statement update = database_.Prepare(
        "UPDATE mails SET state = ?2, attempts = ?3, sent_ms = CASE WHEN ?2 = 1 THEN ?4 ELSE "
        "sent_ms END WHERE id = ?1");
    update.Bind(1, mail.id)
        .Bind(2, int64_t{state})
        .Bind(3, int64_t{attempts})
        .Bind(4, nowMs_())
        .Run();
}

void MailQueue::MarkSent(const QueuedMail& mail) {
    ++sentCount_;
    // The mail is a copy from before this attempt, so the attempt is added here.
    Finish(mail, kSent, mail.attempts + 1);
}

bool MailQueue::MarkFailed(const QueuedMail& mail, const std::string& error) {
    const int64_t now = nowMs_();
    const int attempts = mail.attempts + 1;
    ++failedCount_;
    if (MailGivenUp(mail, timings_, now)) {
        LogMailDropped(mail, attempts, now, error);
        ++expiredCount_;
        Finish(mail, kDropped, attempts);
        return false;
    }
    // A mail that fails for the third time has attempts 2 in the copy, so 3 is passed; with a
    // first delay of 60 s it is due 240 s from now, not from its old due time.
    const int64_t delay = RetryDelayMs(timings_, attempts);
    const int64_t due = now + delay;
    LogMailRetry(mail, error, delay);
    if (mail.id < 0) {
        memory_.Reschedule(mail.id, due, attempts);
        return true;
    }
    auto lock = database_.Lock();
    Statement update =
        database_.Prepare("UPDATE mails SET due_ms = ?2, attempts = ?3 WHERE id = ?1");
    update.Bind(1, mail.id).Bind(2, due).Bind(3, int64_t{attempts}).Run();
    return true;
}

void MailQueue::MarkRefused(const QueuedMail& mail, const std::string& error) {
    ++failedCount_;
    ++refusedCount_;
    LogMailRefused(mail, error);
    // A refused mail ends in the same state as one given up; the counters and the log tell them
    // apart.
    Finish(mail, kDropped, mail.attempts + 1);
}

// The attempt count stays as it is, so a mail never tried can still take new alarms along while it
// waits.
void MailQueue::Postpone(const QueuedMail& mail, int64_t dueMs) {
    if (mail.id < 0) {
        memory_.Reschedule(mail.id, dueMs, std::nullopt);
        return;
    }
    auto lock = database_.Lock();
    Statement update = database_.Prepare("UPDATE mails SET due_ms = ?2 WHERE id = ?1");
    update.Bind(1, mail.id).Bind(2, dueMs).Run();
}

int64_t MailQueue::LastSentMs(int32_t cid, MailKind kind) {
    auto lock = database_.Lock();
    Statement select = database_.Prepare(
        "SELECT MAX(sent_ms) FROM mails WHERE cid = ?1 AND kind = ?2 AND state = 1");
    select.Bind(1, int64_t{cid}).Bind(2, int64_t{static_cast<int>(kind)});
    return select.Step() && !select.IsNull(0) ? select.Int(0) : 0;
}

size_t MailQueue::WaitingCount() {
    size_t count = memory_.MailCount();
    auto lock = database_.Lock();
    Statement select = database_.Prepare("SELECT COUNT(*) FROM mails WHERE state = 0");
    if (select.Step()) {
        count += static_cast<size_t>(select.Int(0));
    }
    return count;
}

std::vector<QueuedMail> MailQueue::Waiting() {
    // The mails in memory come first, then the rows by due time. All are copies, so the caller can
    // call HandedOn while going through them.
    std::vector<QueuedMail> mails = memory_.Mails();
    auto lock = database_.Lock();
    Statement select = database_.Prepare((kSelectWaiting + " ORDER BY due_ms, id").c_str());
    while (select.Step()) {
        QueuedMail mail = MailFromRow(select);
        mail.pictures = memory_.PicturesOf(mail.id);
        mails.push_back(std::move(mail));
    }
    return mails;
}

void MailQueue::HandedOn(const QueuedMail& mail) {
    memory_.Forget(mail.id);
    if (mail.id < 0) {
        return;
    }
    auto lock = database_.Lock();
    // Unlike Finish, this removes the row, so the mail's slot no longer holds back the camera's
    // next one.
    Statement remove = database_.Prepare("DELETE FROM mails WHERE id = ?1");
    remove.Bind(1, mail.id).Run();
}

void MailQueue::KeepWhatMemoryHolds() {
    size_t kept = 0;
    size_t lost = 0;
    for (const QueuedMail& mail : memory_.Mails()) {
        auto lock = database_.Lock();
        // created_ms and attempts are carried over, so the give-up time and the back-off go on
        // from where they stood. The due time also serves as the slot.
        Statement insert = database_.Prepare(
            "INSERT INTO mails(cid, kind, mailbox, created_ms, slot_ms, due_ms, attempts, "
            "alarm_id, alarm_times, more_alarms) VALUES(?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9)");
        if (insert.Bind(1, int64_t{mail.cid})
                .Bind(2, int64_t{static_cast<int>(mail.kind)})
                .Bind(3, mail.mailbox)
                .Bind(4, mail.createdMs)
                .Bind(5, mail.dueMs)
                .Bind(6, int64_t{mail.attempts})
                .Bind(7, mail.alarmId)
                .Bind(8, JoinTimes(mail.alarmTimesMs))
                .Bind(9, mail.moreAlarms)
                .Run()) {
            // Forgotten at once, so that a second call cannot insert the mail twice. The loop runs
            // over a copy, which makes removing entries here possible.
            memory_.Forget(mail.id);
            ++kept;
        } else {
            ++lost;
        }
    }
    if (kept > 0) {
        Log(LogLevel::Info, kArea,
            "%zu mail(s) kept in memory went into the database, without the pictures that "
            "were only in memory",
            kept);
    }
    if (lost > 0) {
        Log(LogLevel::Error, kArea,
            "%zu mail(s) kept in memory are lost: the database in %s still cannot take them", lost,
            database_.Path().c_str());
    }
}
