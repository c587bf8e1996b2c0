// The backends of a relay alone: everything in its SQLite file, its own hub, the mail sent by a
// thread of its own.
#pragma once

#include <memory>

#include "app/backends.h"
#include "mail/mail_worker.h"

class LocalBackends : public Backends {
  public:
    LocalBackends(boost::asio::io_context& io, Database& database, const RelayOptions& options,
                  const LocalState::Clock& nowMs, AlarmStore::FileWriter writer);

    // The accessors return references into members, so they can be used from construction on and
    // as long as this object lives. Camera and viewer side are the same hub.
    CameraRegistry& Registry() override { return state_.cids; }
    HubCameraSide& CameraSide() override { return state_.hub; }
    HubViewerSide& ViewerSide() override { return state_.hub; }
    HubCameraSide& HdCameraSide() override { return state_.hdHub; }
    HubViewerSide& HdViewerSide() override { return state_.hdHub; }
    AlarmShelf& Shelf() override { return state_.alarms; }
    MailIntake& Mails() override { return state_.mails; }
    SessionStore& Sessions() override { return sessions_; }
    LocalState& Local() override { return state_; }

    void SendMails(std::unique_ptr<SmtpSender> sender, const MailTexts& texts,
                   const std::string& from) override;
    void MailQueued() override;
    // There are no other nodes to exchange logins or alarms with.
    void ConnectWebViewer(LoginGuard& /*guard*/, LiveFeeds& /*feeds*/) override {}
    void Start() override;
    void StopEvents() override {}
    void Stop() override;
    void Prune() override;
    void FillStatus(RelayStatus& status) override;

  private:
    LocalState::Clock nowMs_;
    int64_t rateWindowMs_;
    // Must stay before sessions_ and worker_, which are given parts of it: members are made in
    // this order and destroyed in reverse.
    LocalState state_;
    WebSessionStore sessions_;
    // Null until SendMails is given a sender.
    std::unique_ptr<MailWorker> worker_;
};
