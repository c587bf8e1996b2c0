#include "mail/mail_worker.h"

#include <algorithm>
#include <chrono>

#include "common/log_text.h"
#include "mail/mail_delivery.h"

namespace {

constexpr char kArea[] = "mail";
// Looked at again at least this often, whatever the queue says.
constexpr int64_t kLongestSleepMs = int64_t{60} * 1000;

}  // namespace

MailWorker::MailWorker(MailQueue& queue, AlarmStore& store, std::unique_ptr<SmtpSender> sender,
                       MailTexts texts, std::string from, int64_t rateWindowMs, Clock nowMs)
    : queue_(queue),
      store_(store),
      sender_(std::move(sender)),
      texts_(std::move(texts)),
      from_(std::move(from)),
      rateWindowMs_(rateWindowMs),
      nowMs_(std::move(nowMs)) {}

MailWorker::~MailWorker() {
    Stop();
}

void MailWorker::Start() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
    }
}

void MailWorker::Wake() {
    {
        std::lock_guard guard(lock_);
        woken_ = true;
    }
    wake_.notify_all();
}

void MailWorker::Stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void MailWorker::Run() {
    while (!stopping_.load()) {
        if (std::optional<QueuedMail> mail = queue_.NextDue()) {
            // Mails that waited out a failure may all come due at once: the window holds at
            // sending time too.
            const int64_t lastSent = queue_.LastSentMs(mail->cid, mail->kind);
            if (lastSent > 0 && nowMs_() - lastSent < rateWindowMs_) {
                queue_.Postpone(*mail, lastSent + rateWindowMs_);
                continue;
            }
            SendOne(*mail);
            continue;
        }
        int64_t sleepMs = kLongestSleepMs;
        if (const std::optional<int64_t> due = queue_.EarliestDue()) {
            sleepMs = std::clamp<int64_t>(*due - nowMs_(), 0, kLongestSleepMs);
        }
        std::unique_lock guard(lock_);
        wake_.wait_for(guard, std::chrono::milliseconds(sleepMs),
                       [this] { return woken_ || stopping_.load(); });
        woken_ = false;
    }
}

void MailWorker::SendOne(const QueuedMail& mail) {
    const std::shared_ptr<const AlarmPictures> pictures = PicturesToSend(mail, store_);
    const bool attached = mail.kind == MailKind::Alarm && pictures != nullptr;
    const ComposedMail composed = ComposeMail(mail, texts_, from_, attached, nowMs_());
    SmtpFailure failure;
    if (sender_->Send(composed, pictures.get(), stopping_, failure)) {
        queue_.MarkSent(mail);
        LogMailSent(mail, attached);
        return;
    }
    if (stopping_.load()) {
        Log(LogLevel::Info, kArea, "CID %d: mail %lld stays queued (the relay stops)", mail.cid,
            static_cast<long long>(mail.id));
        return;
    }
    if (failure.permanent) {
        queue_.MarkRefused(mail, failure.text);
        return;
    }
    queue_.MarkFailed(mail, failure.text);
}
