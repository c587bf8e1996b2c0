/*
 * Works out which pictures a queued mail takes, when it is tried again and when it is given up,
 * and logs what became of it. Nothing is kept between calls: the mail, the timings and the current
 * time come in as arguments. The log functions change neither the mail nor a queue, so the caller
 * has to record the outcome itself.
 */
#include "mail/mail_delivery.h"

#include <algorithm>

#include "common/log_text.h"

namespace {

constexpr char kArea[] = "mail";

}  // namespace

std::shared_ptr<const AlarmPictures> PicturesToSend(const QueuedMail& mail, AlarmShelf& store) {
    std::shared_ptr<const AlarmPictures> pictures = mail.pictures;
    // An alarm id of 0 means there is no stored alarm to ask for, and a test mail is never looked
    // up.
    if (mail.kind == MailKind::Alarm && !pictures && mail.alarmId != 0) {
        if (std::optional<AlarmPictures> loaded = store.Load(mail.alarmId)) {
            pictures = std::make_shared<const AlarmPictures>(std::move(*loaded));
        } else {
            Log(LogLevel::Warning, kArea,
                "CID %d: the pictures of mail %lld are no longer stored; it goes out without them",
                mail.cid, static_cast<long long>(mail.id));
        }
    }
    return pictures;
}

// With 60 s first and 3600 s at most, attempt 1 gives 60 s, attempt 3 gives 240 s, and attempt 7
// gives 3840 s, cut to 3600 s. The loop ends once the maximum is reached, so a high count cannot
// overflow the delay.
int64_t RetryDelayMs(const MailTimings& timings, int attempts) {
    int64_t delay = timings.retryFirstMs;
    for (int i = 1; i < attempts && delay < timings.retryMaxMs; ++i) {
        delay *= 2;
    }
    return std::min(delay, timings.retryMaxMs);
}

// The age runs from the mail's creation, so the wait for its slot counts too; an age equal to the
// limit already gives up.
bool MailGivenUp(const QueuedMail& mail, const MailTimings& timings, int64_t nowMs) {
    return nowMs - mail.createdMs >= timings.giveUpMs;
}

void LogMailSent(const QueuedMail& mail, bool withPictures) {
    Log(LogLevel::Info, kArea, "CID %d: %s mail %lld sent to %s (%lld alarm(s)%s)", mail.cid,
        mail.kind == MailKind::Alarm ? "alarm" : "test", static_cast<long long>(mail.id),
        Printable(mail.mailbox).c_str(),
        static_cast<long long>(mail.alarmTimesMs.size()) + static_cast<long long>(mail.moreAlarms),
        withPictures ? ", with pictures" : "");
}

// The count is passed in because mail.attempts still leaves out the attempt that has just failed.
void LogMailDropped(const QueuedMail& mail, int attempts, int64_t nowMs, const std::string& error) {
    Log(LogLevel::Error, kArea,
        "CID %d: mail %lld to %s dropped after %d attempt(s) in %lld s; last error: %s", mail.cid,
        static_cast<long long>(mail.id), Printable(mail.mailbox).c_str(), attempts,
        static_cast<long long>((nowMs - mail.createdMs) / 1000), error.c_str());
}

void LogMailRefused(const QueuedMail& mail, const std::string& error) {
    Log(LogLevel::Error, kArea,
        "CID %d: mail %lld to %s refused by the mail server for good, not sent again: %s", mail.cid,
        static_cast<long long>(mail.id), Printable(mail.mailbox).c_str(), error.c_str());
}

void LogMailRetry(const QueuedMail& mail, const std::string& error, int64_t delayMs) {
    Log(LogLevel::Warning, kArea, "CID %d: mail %lld to %s failed (%s); next attempt in %lld s",
        mail.cid, static_cast<long long>(mail.id), Printable(mail.mailbox).c_str(), error.c_str(),
        static_cast<long long>(delayMs / 1000));
}
