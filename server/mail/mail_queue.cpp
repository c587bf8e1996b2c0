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
            times.push_back(std::stoll(part));
        }
    }
    return times;
}

// The waiting mails' columns, as MailFromRow reads them.
const std::string kSelectWaiting =
    "SELECT id, cid, kind, mailbox, created_ms, due_ms, attempts, alarm_id, alarm_times "
    "FROM mails WHERE state = 0";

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
    return mail;
}

}  // namespace

MailQueue::MailQueue(Database& database, MailTimings timings, Clock nowMs)
    : database_(database), timings_(timings), nowMs_(std::move(nowMs)) {
    auto lock = database_.Lock();
    database_.Execute(
        "CREATE TABLE IF NOT EXISTS mails(id INTEGER PRIMARY KEY, cid INTEGER NOT NULL, kind "
        "INTEGER NOT NULL, mailbox TEXT NOT NULL, created_ms INTEGER NOT NULL, slot_ms INTEGER "
        "NOT NULL, due_ms INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, alarm_id "
        "INTEGER NOT NULL DEFAULT 0, alarm_times TEXT NOT NULL DEFAULT '', state INTEGER NOT "
        "NULL DEFAULT 0, sent_ms INTEGER NOT NULL DEFAULT 0); CREATE INDEX IF NOT EXISTS "
        "mails_due ON mails(state, due_ms); CREATE INDEX IF NOT EXISTS mails_camera ON "
        "mails(cid, kind, slot_ms)");
    // Sent mails are kept a day for the rate window, then forgotten.
    Statement forget = database_.Prepare("DELETE FROM mails WHERE state != 0 AND created_ms < ?1");
    forget.Bind(1, this->nowMs_() - int64_t{24} * 60 * 60 * 1000).Run();
}

int64_t MailQueue::NextSlot(int32_t cid, MailKind kind, int64_t now) {
    Statement last =
        database_.Prepare("SELECT MAX(slot_ms) FROM mails WHERE cid = ?1 AND kind = ?2");
    last.Bind(1, int64_t{cid}).Bind(2, int64_t{static_cast<int>(kind)});
    int64_t slot = now;
    if (last.Step() && !last.IsNull(0)) {
        slot = std::max(now, last.Int(0) + timings_.rateWindowMs);
    }
    std::lock_guard guard(memoryLock_);
    for (const auto& [id, mail] : memoryOnly_) {
        if (mail.cid == cid && mail.kind == kind) {
            slot = std::max(slot, mail.createdMs + timings_.rateWindowMs);
        }
    }
    return slot;
}

int64_t MailQueue::Add(int32_t cid, MailKind kind, const std::string& mailbox, int64_t alarmId,
                       int64_t atMs, std::shared_ptr<const AlarmPictures> pictures) {
    const int64_t now = nowMs_();
    auto lock = database_.Lock();
    // A mail that waits for its slot and was never tried takes the new alarm along.
    Statement waiting = database_.Prepare(
        "SELECT id, alarm_times FROM mails WHERE cid = ?1 AND kind = ?2 AND mailbox = ?3 AND "
        "state = 0 AND attempts = 0 AND due_ms > ?4 ORDER BY due_ms LIMIT 1");
    waiting.Bind(1, int64_t{cid})
        .Bind(2, int64_t{static_cast<int>(kind)})
        .Bind(3, mailbox)
        .Bind(4, now);
    if (waiting.Step()) {
        const int64_t id = waiting.Int(0);
        std::vector<int64_t> times = SplitTimes(waiting.Text(1));
        waiting.Reset();
        times.push_back(atMs);
        Statement update = database_.Prepare("UPDATE mails SET alarm_times = ?2 WHERE id = ?1");
        if (update.Bind(1, id).Bind(2, JoinTimes(times)).Run()) {
            Log(LogLevel::Info, kArea,
                "CID %d: %s mail %lld waits for its slot and now tells of %zu alarm(s)", cid,
                kind == MailKind::Alarm ? "alarm" : "test", static_cast<long long>(id),
                times.size());
            return id;
        }
    }
    const int64_t slot = NextSlot(cid, kind, now);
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
        const int64_t id = database_.LastInsertId();
        if (pictures) {
            std::lock_guard guard(memoryLock_);
            memoryPictures_[id] = std::move(pictures);
        }
        return id;
    }
    // The database cannot take it (a full disk): the mail still goes out from memory.
    std::lock_guard guard(memoryLock_);
    QueuedMail mail;
    mail.id = nextMemoryId_--;
    mail.cid = cid;
    mail.kind = kind;
    mail.mailbox = mailbox;
    mail.createdMs = now;
    mail.dueMs = slot;
    mail.alarmId = alarmId;
    mail.alarmTimesMs = {atMs};
    mail.pictures = std::move(pictures);
    memoryOnly_[mail.id] = mail;
    Log(LogLevel::Error, kArea,
        "CID %d: the mail queue in %s cannot be written; this mail is kept in memory only and "
        "is lost if the relay stops before it is sent",
        cid, database_.Path().c_str());
    return mail.id;
}

int64_t MailQueue::AddAlarm(int32_t cid, const std::string& mailbox, int64_t alarmId, int64_t atMs,
                            std::shared_ptr<const AlarmPictures> pictures) {
    return Add(cid, MailKind::Alarm, mailbox, alarmId, atMs, std::move(pictures));
}

int64_t MailQueue::AddTest(int32_t cid, const std::string& mailbox, int64_t atMs) {
    return Add(cid, MailKind::Test, mailbox, 0, atMs, nullptr);
}

std::optional<QueuedMail> MailQueue::NextDue() {
    const int64_t now = nowMs_();
    std::optional<QueuedMail> next;
    {
        std::lock_guard guard(memoryLock_);
        for (const auto& [id, mail] : memoryOnly_) {
            if (mail.dueMs <= now && (!next || mail.dueMs < next->dueMs)) {
                next = mail;
            }
        }
    }
    if (next) {
        return next;
    }
    auto lock = database_.Lock();
    Statement select = database_.Prepare(
        (kSelectWaiting + " AND due_ms <= ?1 ORDER BY due_ms, id LIMIT 1").c_str());
    select.Bind(1, now);
    if (!select.Step()) {
        return std::nullopt;
    }
    QueuedMail mail = MailFromRow(select);
    AttachMemoryPictures(mail);
    return mail;
}

std::optional<int64_t> MailQueue::EarliestDue() {
    std::optional<int64_t> earliest;
    {
        std::lock_guard guard(memoryLock_);
        for (const auto& [id, mail] : memoryOnly_) {
            earliest = std::min(earliest.value_or(mail.dueMs), mail.dueMs);
        }
    }
    auto lock = database_.Lock();
    Statement select = database_.Prepare("SELECT MIN(due_ms) FROM mails WHERE state = 0");
    if (select.Step() && !select.IsNull(0)) {
        earliest = std::min(earliest.value_or(select.Int(0)), select.Int(0));
    }
    return earliest;
}

void MailQueue::MarkSent(const QueuedMail& mail) {
    const int64_t now = nowMs_();
    ++sentCount_;
    if (ForgetInMemory(mail)) {
        return;
    }
    auto lock = database_.Lock();
    Statement update = database_.Prepare(
        "UPDATE mails SET state = ?2, sent_ms = ?3, attempts = attempts + 1 WHERE id = ?1");
    update.Bind(1, mail.id).Bind(2, int64_t{kSent}).Bind(3, now).Run();
}

bool MailQueue::MarkFailed(const QueuedMail& mail, const std::string& error) {
    const int64_t now = nowMs_();
    const int attempts = mail.attempts + 1;
    ++failedCount_;
    if (MailGivenUp(mail, timings_, now)) {
        LogMailDropped(mail, attempts, now, error);
        if (ForgetInMemory(mail)) {
            return false;
        }
        auto lock = database_.Lock();
        Statement update =
            database_.Prepare("UPDATE mails SET state = ?2, attempts = ?3 WHERE id = ?1");
        update.Bind(1, mail.id).Bind(2, int64_t{kDropped}).Bind(3, int64_t{attempts}).Run();
        return false;
    }
    const int64_t delay = RetryDelayMs(timings_, attempts);
    const int64_t due = now + delay;
    LogMailRetry(mail, error, delay);
    if (mail.id < 0) {
        std::lock_guard guard(memoryLock_);
        if (auto found = memoryOnly_.find(mail.id); found != memoryOnly_.end()) {
            found->second.attempts = attempts;
            found->second.dueMs = due;
        }
        return true;
    }
    auto lock = database_.Lock();
    Statement update =
        database_.Prepare("UPDATE mails SET due_ms = ?2, attempts = ?3 WHERE id = ?1");
    update.Bind(1, mail.id).Bind(2, due).Bind(3, int64_t{attempts}).Run();
    return true;
}

void MailQueue::Postpone(const QueuedMail& mail, int64_t dueMs) {
    if (mail.id < 0) {
        std::lock_guard guard(memoryLock_);
        if (auto found = memoryOnly_.find(mail.id); found != memoryOnly_.end()) {
            found->second.dueMs = dueMs;
        }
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
    size_t count = 0;
    {
        std::lock_guard guard(memoryLock_);
        count = memoryOnly_.size();
    }
    auto lock = database_.Lock();
    Statement select = database_.Prepare("SELECT COUNT(*) FROM mails WHERE state = 0");
    if (select.Step()) {
        count += static_cast<size_t>(select.Int(0));
    }
    return count;
}

std::vector<QueuedMail> MailQueue::Waiting() {
    std::vector<QueuedMail> mails;
    {
        std::lock_guard guard(memoryLock_);
        for (const auto& [id, mail] : memoryOnly_) {
            mails.push_back(mail);
        }
    }
    auto lock = database_.Lock();
    Statement select = database_.Prepare((kSelectWaiting + " ORDER BY due_ms, id").c_str());
    while (select.Step()) {
        QueuedMail mail = MailFromRow(select);
        AttachMemoryPictures(mail);
        mails.push_back(std::move(mail));
    }
    return mails;
}

bool MailQueue::ForgetInMemory(const QueuedMail& mail) {
    std::lock_guard guard(memoryLock_);
    memoryPictures_.erase(mail.id);
    if (mail.id >= 0) {
        return false;
    }
    memoryOnly_.erase(mail.id);
    return true;
}

void MailQueue::AttachMemoryPictures(QueuedMail& mail) {
    std::lock_guard guard(memoryLock_);
    if (auto found = memoryPictures_.find(mail.id); found != memoryPictures_.end()) {
        mail.pictures = found->second;
    }
}

void MailQueue::HandedOn(const QueuedMail& mail) {
    if (ForgetInMemory(mail)) {
        return;
    }
    auto lock = database_.Lock();
    Statement remove = database_.Prepare("DELETE FROM mails WHERE id = ?1");
    remove.Bind(1, mail.id).Run();
}
