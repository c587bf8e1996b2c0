/*
 * Runs a relay without other nodes: requests go straight to the local state, and an optional
 * worker sends the queued mails. SendMails has to come before Start, which starts the worker only
 * if one exists by then.
 */
#include "app/local_backends.h"

#include "common/log_text.h"

namespace {

constexpr char kArea[] = "relay";

}  // namespace

LocalBackends::LocalBackends(boost::asio::io_context& io, Database& database,
                             const RelayOptions& options, const LocalState::Clock& nowMs,
                             AlarmStore::FileWriter writer)
    : nowMs_(nowMs),
      rateWindowMs_(options.mail.timings.rateWindowMs),
      state_(io, database, options, nowMs, std::move(writer)),
      sessions_(database, state_.cids, options.web.sessionLifetimeMs, nowMs) {}

// Without a sender no worker is made, and MailQueued, Start and Stop then do nothing. The worker
// takes the mails from the same queue that Mails() hands out.
void LocalBackends::SendMails(std::unique_ptr<SmtpSender> sender, const MailTexts& texts,
                              const std::string& from) {
    if (!sender) {
        Log(LogLevel::Warning, kArea, "no --smtp-url: alarm mails are queued but not sent");
        return;
    }
    worker_ = std::make_unique<MailWorker>(state_.mails, state_.alarms, std::move(sender), texts,
                                           from, rateWindowMs_, nowMs_);
}

void LocalBackends::MailQueued() {
    if (worker_) {
        worker_->Wake();
    }
}

void LocalBackends::Start() {
    if (worker_) {
        worker_->Start();
    }
}

void LocalBackends::Stop() {
    if (worker_) {
        worker_->Stop();
    }
}

// Covers alarms and sessions; mails are not touched here.
void LocalBackends::Prune() {
    state_.alarms.Prune();
    sessions_.Prune();
}

// The cluster fields of status keep the values they came with.
void LocalBackends::FillStatus(RelayStatus& status) {
    status.mailsQueued = state_.mails.WaitingCount();
    status.mailsSent = state_.mails.SentCount();
    status.mailsFailed = state_.mails.FailedCount();
    status.mailsRefused = state_.mails.RefusedCount();
    status.mailsExpired = state_.mails.ExpiredCount();
    status.mailsDroppedFromMemory = state_.mails.DroppedFromMemoryCount();
}
