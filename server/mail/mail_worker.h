// The thread that sends queued mails when they are due, one at a time: it composes each
// mail, attaches the alarm's pictures (from memory or from the store) and hands it to the
// SMTP sender; failures go back into the queue with a later due time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "mail/mail_composer.h"
#include "mail/mail_queue.h"
#include "mail/smtp_sender.h"
#include "store/alarm_store.h"

class MailWorker {
  public:
    using Clock = std::function<int64_t()>;
    MailWorker(MailQueue& queue, AlarmStore& store, std::unique_ptr<SmtpSender> sender,
               MailTexts texts, std::string from, int64_t rateWindowMs, Clock nowMs);
    ~MailWorker();
    MailWorker(const MailWorker&) = delete;
    MailWorker& operator=(const MailWorker&) = delete;

    void Start();
    // A mail was queued: look again now.
    void Wake();
    // Ends a send under way and the thread; what is not sent stays queued.
    void Stop();

  private:
    void Run();
    void SendOne(const QueuedMail& mail);

    MailQueue& queue_;
    AlarmStore& store_;
    std::unique_ptr<SmtpSender> sender_;
    const MailTexts texts_;
    const std::string from_;
    const int64_t rateWindowMs_;
    Clock nowMs_;

    std::mutex lock_;
    std::condition_variable wake_;
    bool woken_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
