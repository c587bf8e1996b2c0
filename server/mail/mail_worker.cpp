#include "mail/mail_worker.h"

#include <algorithm>
#include <chrono>

#include "common/log_text.h"
#include "mail/mail_delivery.h"

namespace {

constexpr char kArea[] = "mail";
// Looked at again at least this often, whatever the queue says.
constexpr int64_t kLongestSleepMs = 60 * 1000;

}  // namespace

MailWorker::MailWorker(MailQueue& givenQueue, AlarmStore& givenStore,
                       std::unique_ptr<SmtpSender> givenSender, MailTexts givenTexts,
                       std::string givenFrom, int64_t givenRateWindowMs, Clock givenNowMs)
    : queue(givenQueue),
      store(givenStore),
      sender(std::move(givenSender)),
      texts(std::move(givenTexts)),
      from(std::move(givenFrom)),
      rateWindowMs(givenRateWindowMs),
      nowMs(std::move(givenNowMs)) {}

MailWorker::~MailWorker() {
    Stop();
}

void MailWorker::Start() {
    if (!thread.joinable()) {
        thread = std::thread([this] { Run(); });
    }
}

void MailWorker::Wake() {
    {
        std::lock_guard guard(lock);
        woken = true;
    }
    wake.notify_all();
}

void MailWorker::Stop() {
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void MailWorker::Run() {
    while (!stopping.load()) {
        if (std::optional<QueuedMail> mail = queue.NextDue()) {
            // Mails that waited out a failure may all come due at once: the window holds at
            // sending time too.
            const int64_t lastSent = queue.LastSentMs(mail->cid, mail->kind);
            if (lastSent > 0 && nowMs() - lastSent < rateWindowMs) {
                queue.Postpone(*mail, lastSent + rateWindowMs);
                continue;
            }
            SendOne(*mail);
            continue;
        }
        int64_t sleepMs = kLongestSleepMs;
        if (const std::optional<int64_t> due = queue.EarliestDue()) {
            sleepMs = std::clamp<int64_t>(*due - nowMs(), 0, kLongestSleepMs);
        }
        std::unique_lock guard(lock);
        wake.wait_for(guard, std::chrono::milliseconds(sleepMs),
                      [this] { return woken || stopping.load(); });
        woken = false;
    }
}

void MailWorker::SendOne(const QueuedMail& mail) {
    const std::shared_ptr<const AlarmPictures> pictures = PicturesToSend(mail, store);
    const bool attached = mail.kind == MailKind::Alarm && pictures != nullptr;
    const ComposedMail composed = ComposeMail(mail, texts, from, attached, nowMs());
    std::string error;
    if (sender->Send(composed, pictures.get(), stopping, error)) {
        queue.MarkSent(mail);
        LogMailSent(mail, attached);
        return;
    }
    if (stopping.load()) {
        Log(LogLevel::Info, kArea, "CID %d: mail %lld stays queued (the relay stops)", mail.cid,
            static_cast<long long>(mail.id));
        return;
    }
    queue.MarkFailed(mail, error);
}
