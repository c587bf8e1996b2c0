// The backends of one relay node among several sharing NATS: the CIDs, the pictures, the
// sessions, the alarms and the mail there, each with the node's SQLite state as its copy while
// NATS is away; what was kept meanwhile is handed on when NATS is back (a thread of its own).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/backends.h"
#include "cluster/cluster_alarms.h"
#include "cluster/cluster_mail.h"
#include "cluster/cluster_registry.h"
#include "cluster/cluster_sessions.h"
#include "cluster/nats_client.h"
#include "cluster/nats_hub.h"
#include "cluster/nats_kv.h"

class ClusterBackends : public Backends {
  public:
    ClusterBackends(boost::asio::io_context& io, Database& database, const RelayOptions& options,
                    const LocalState::Clock& nowMs, AlarmStore::FileWriter writer);
    ~ClusterBackends() override;
    ClusterBackends(const ClusterBackends&) = delete;
    ClusterBackends& operator=(const ClusterBackends&) = delete;

    // Connects to NATS and opens the buckets and streams; false with a message naming what
    // failed.
    bool Open(std::string& error);

    CameraRegistry& Registry() override { return *registry_; }
    HubCameraSide& CameraSide() override { return *hub_; }
    HubViewerSide& ViewerSide() override { return *hub_; }
    HubCameraSide& HdCameraSide() override { return *hdHub_; }
    HubViewerSide& HdViewerSide() override { return *hdHub_; }
    AlarmShelf& Shelf() override { return *alarms_; }
    MailIntake& Mails() override { return *mail_; }
    SessionStore& Sessions() override { return *sessions_; }
    LocalState& Local() override { return state_; }

    void SendMails(std::unique_ptr<SmtpSender> sender, const MailTexts& texts,
                   const std::string& from) override;
    void MailQueued() override {}
    void ConnectWebViewer(LoginGuard& guard, LiveFeeds& feeds) override;
    void Start() override;
    void StopEvents() override;
    void Stop() override;
    void Prune() override;
    void FillStatus(RelayStatus& status) override;

  private:
    void RunRejoins();
    void Rejoin();

    boost::asio::io_context& io_;
    const ClusterOptions options_;
    const MailTimings mailTimings_;
    const int64_t sessionLifetimeMs_;
    const RetentionLimits retention_;
    const size_t hdHeldLimitBytes_;
    LocalState::Clock nowMs_;
    LocalState state_;

    // Before the client: its state listener wakes the rejoining thread.
    std::mutex rejoinLock_;
    std::condition_variable rejoinWake_;
    bool rejoinWanted_ = false;
    bool rejoinStopped_ = false;
    std::thread rejoinThread_;

    std::unique_ptr<NatsClient> client_;
    std::unique_ptr<KvBucket> camerasBucket_;
    std::unique_ptr<KvBucket> sessionsBucket_;
    std::unique_ptr<KvBucket> alarmsBucket_;
    std::unique_ptr<KvBucket> mailBucket_;
    std::unique_ptr<ClusterRegistry> registry_;
    std::unique_ptr<NatsHub> hub_;
    std::unique_ptr<NatsHub> hdHub_;
    std::unique_ptr<ClusterAlarms> alarms_;
    std::unique_ptr<ClusterMail> mail_;
    std::unique_ptr<ClusterSessions> sessions_;
    NatsSubscription alarmEvents_;
    NatsSubscription loginEvents_;
};
