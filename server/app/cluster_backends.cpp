/*
 * Joins one relay node to NATS and keeps its own SQLite-backed state beside it. Open builds the
 * parts in order of need: the client, four buckets on it, then the registry, the two hubs, alarms,
 * mail and sessions, which take references to what was built before them. The header's accessors
 * dereference these pointers, so Open must have succeeded before they or the methods that serve
 * traffic are used. Start runs the hubs and a thread that hands on locally kept data when the
 * connection returns. Shutting down takes StopEvents first, then Stop.
 */
#include "app/cluster_backends.h"

#include <map>
#include <string_view>

#include "cluster/record_text.h"
#include "common/log_text.h"

namespace {

constexpr char kArea[] = "relay";

}  // namespace

// Nothing is connected here. The option values Open needs later are copied into members, so the
// caller's options need not outlive the constructor for their sake.
ClusterBackends::ClusterBackends(boost::asio::io_context& io, Database& database,
                                 const RelayOptions& options, const LocalState::Clock& nowMs,
                                 AlarmStore::FileWriter writer)
    : io_(io),
      options_(options.cluster),
      mailTimings_(options.mail.timings),
      sessionLifetimeMs_(options.web.sessionLifetimeMs),
      retention_(options.store.Retention()),
      hdHeldLimitBytes_(options.web.hd.heldLimitBytes),
      nowMs_(nowMs),
      state_(io, database, options, nowMs, std::move(writer)) {}

// Both steps run again here even if the owner has called them. They test the hub, mail and client
// pointers and whether the thread was started, so an Open that gave up halfway can be torn down
// too.
ClusterBackends::~ClusterBackends() {
    StopEvents();
    Stop();
}

// Gives up at the first failure with the reason in error and leaves what was already built in
// place for the destructor.
bool ClusterBackends::Open(std::string& error) {
    NatsSettings nats;
    nats.servers = SplitServerList(options_.natsServers);
    nats.nodeName = options_.nodeName;
    nats.credentialsFile = options_.natsCredentialsFile;
    nats.reconnectWaitMs = options_.reconnectWaitMs;
    client_ = NatsClient::Connect(nats, error);
    if (!client_) {
        return false;
    }
    // One settings object serves four buckets, so a value set for one carries over to the next
    // until it is changed. The replica count is meant for all four; ages and value sizes are set
    // again where they differ.
    KvBucketSettings bucket;
    bucket.replicas = options_.replicas;
    bucket.name = "ostavel_cameras";
    bucket.description = "Ostavel relay: CIDs, cameras, where they are online";
    if (!(camerasBucket_ = KvBucket::Open(*client_, bucket, error))) {
        return false;
    }
    bucket.name = "ostavel_sessions";
    bucket.description = "Ostavel relay: web viewer sessions (token hashes)";
    bucket.maxAgeMs = sessionLifetimeMs_;
    if (!(sessionsBucket_ = KvBucket::Open(*client_, bucket, error))) {
        return false;
    }
    bucket.name = "ostavel_alarms";
    bucket.description = "Ostavel relay: each camera's alarm list";
    // Without this the alarm bucket would take over the session lifetime set for the bucket before
    // it.
    bucket.maxAgeMs = 0;
    bucket.maxValueBytes = 128 * 1024;
    if (!(alarmsBucket_ = KvBucket::Open(*client_, bucket, error))) {
        return false;
    }
    bucket.name = "ostavel_mail";
    bucket.description = "Ostavel relay: queued mails, each camera's mail slot";
    // One day, 86,400,000 ms, beyond the time after which a mail is given up: with giveUpMs at
    // 3,600,000 the records may age 90,000,000 ms.
    bucket.maxAgeMs = mailTimings_.giveUpMs + int64_t{24} * 60 * 60 * 1000;
    bucket.maxValueBytes = 64 * 1024;
    if (!(mailBucket_ = KvBucket::Open(*client_, bucket, error))) {
        return false;
    }
    registry_ =
        std::make_unique<ClusterRegistry>(*camerasBucket_, state_.cids, options_.nodeName, nowMs_);
    // Must come before the hub is made: the hub's callback is what marks cameras online, so at
    // this point no record of the present run can be lost.
    registry_->ForgetOwnOnlineRecords();
    NatsHubSettings hubSettings;
    hubSettings.leaseRenewMs = options_.leaseRenewMs;
    hubSettings.leaseMs = options_.leaseMs;
    hub_ = std::make_unique<NatsHub>(io_, state_.hub, *client_, hubSettings,
                                     [this](int32_t cid, bool online) {
                                         if (online) {
                                             registry_->MarkOnline(cid);
                                         } else {
                                             registry_->MarkOffline(cid);
                                         }
                                     });
    // HD frames cross nodes the same way, on subjects of their own; the slow hub alone speaks
    // for the camera's being online.
    NatsHubSettings hdSettings = hubSettings;
    hdSettings.subjectPrefix = "ostavel.hd";
    hdSettings.heldLimitBytes = hdHeldLimitBytes_;
    hdHub_ = std::make_unique<NatsHub>(io_, state_.hdHub, *client_, hdSettings);
    alarms_ = std::make_unique<ClusterAlarms>(*client_, *alarmsBucket_, state_.alarms, retention_,
                                              nowMs_);
    if (!alarms_->Open(options_.replicas, error)) {
        return false;
    }
    ClusterMailSettings mailSettings;
    mailSettings.timings = mailTimings_;
    mailSettings.replicas = options_.replicas;
    // A setting above 0 is taken as it is. Otherwise the wait covers one whole attempt at the mail
    // server plus 30 seconds: timeouts of 10000 and 60000 ms give 100000 ms. A shorter wait could
    // hand a mail out again while it is still being sent.
    mailSettings.ackWaitMs = options_.mailAckWaitMs > 0 ? options_.mailAckWaitMs
                                                        : int64_t{mailTimings_.connectTimeoutMs} +
                                                              mailTimings_.sendTimeoutMs + 30000;
    mail_ = std::make_unique<ClusterMail>(*client_, *mailBucket_, state_.mails, *alarms_,
                                          mailSettings, nowMs_);
    if (!mail_->Open(error)) {
        return false;
    }
    sessions_ =
        std::make_unique<ClusterSessions>(*sessionsBucket_, *registry_, sessionLifetimeMs_, nowMs_);
    // The listener just sets the flag and wakes the thread; the slow work stays out of the
    // client's callback. The flag changes under the lock so that the thread cannot miss it between
    // testing it and going to sleep.
    client_->AddStateListener([this](bool connected) {
        if (connected) {
            {
                std::lock_guard guard(rejoinLock_);
                rejoinWanted_ = true;
            }
            rejoinWake_.notify_all();
        }
    });
    // What an earlier run kept while NATS was away goes in first.
    rejoinWanted_ = true;
    Log(LogLevel::Info, kArea, "node %s of a relay cluster, NATS at %s", options_.nodeName.c_str(),
        client_->ServerUrl().c_str());
    return true;
}

// Call it after Open, since it uses mail_. Without a sender nothing is started, yet Mails() still
// takes mails in.
void ClusterBackends::SendMails(std::unique_ptr<SmtpSender> sender, const MailTexts& texts,
                                const std::string& from) {
    if (!sender) {
        Log(LogLevel::Warning, kArea, "no --smtp-url: this node sends no mail (other nodes may)");
        return;
    }
    mail_->StartSending(std::move(sender), texts, from);
}

// Links run both ways: login results of this node are published, those of other nodes are fed to
// the guard, and their alarms go to the feeds. Both subscriptions hold references to guard and
// feeds, which must therefore live until StopEvents has reset them.
void ClusterBackends::ConnectWebViewer(LoginGuard& guard, LiveFeeds& feeds) {
    // The lock-out counts a guesser's tries at every node together.
    guard.SetListener([this](const std::string& cid, const std::string& address, bool failed) {
        RecordText told;
        told.Set("key", cid).Set("address", address).Set("node", options_.nodeName);
        client_->Publish(failed ? "ostavel.login.failed" : "ostavel.login.ok", told.Text());
    });
    loginEvents_ = client_->Subscribe("ostavel.login.*", [this, &guard](natsMsg* message) {
        const RecordText told = RecordText::Parse(MessageText(message));
        // The node also receives what it publishes itself. Without the name test one failed login
        // here would be reported to the guard a second time.
        if (told.Get("node") == options_.nodeName || told.Get("key").empty()) {
            return;
        }
        // Whatever else matches the wildcard is taken as a success.
        if (std::string_view(natsMsg_GetSubject(message)) == "ostavel.login.failed") {
            guard.FailedElsewhere(told.Get("key"), told.Get("address"));
        } else {
            guard.SucceededElsewhere(told.Get("key"), told.Get("address"));
        }
    });
    // Alarms stored by other nodes reach the open pages here.
    alarmEvents_ = client_->Subscribe("ostavel.alarm.*", [this, &feeds](natsMsg* message) {
        const RecordText event = RecordText::Parse(MessageText(message));
        const int32_t cid = CidOfSubject(natsMsg_GetSubject(message), 2);
        const auto id = event.Number("id");
        const auto at = event.Number("at_ms");
        // An event without a usable camera number, id or time is dropped, as is the node's own. A
        // missing "full" counts as 0.
        if (cid > 0 && id && at && event.Get("node") != options_.nodeName) {
            feeds.AlarmStored(AlarmEntry{*id, cid, *at, event.Number("full").value_or(0) == 1});
        }
    });
}

// The thread makes its first pass at once, because Open leaves rejoinWanted_ set.
void ClusterBackends::Start() {
    hub_->Start();
    hdHub_->Start();
    rejoinThread_ = std::thread([this] { RunRejoins(); });
}

// The flag is cleared before the pass, not after it, so a reconnect during Rejoin leads to another
// pass; several reconnects in that time become one. The lock is released while Rejoin runs, so the
// listener need not wait for it. A stop is looked at first and wins over a waiting pass.
void ClusterBackends::RunRejoins() {
    for (;;) {
        {
            std::unique_lock guard(rejoinLock_);
            rejoinWake_.wait(guard, [this] { return rejoinWanted_ || rejoinStopped_; });
            if (rejoinStopped_) {
                return;
            }
            rejoinWanted_ = false;
        }
        Rejoin();
    }
}

// Alarms have to move before mails: HandOnLocalMails needs the map that MoveLocalAlarms returns.
void ClusterBackends::Rejoin() {
    registry_->WriteBack();
    sessions_->WriteBack();
    const std::map<int64_t, int64_t> moved = alarms_->MoveLocalAlarms();
    mail_->HandOnLocalMails(moved);
}

// Tells the thread to end but does not wait for it; a pass already running is finished first.
// Nothing clears rejoinStopped_ again, so the object cannot be restarted.
void ClusterBackends::StopEvents() {
    {
        std::lock_guard guard(rejoinLock_);
        rejoinStopped_ = true;
    }
    rejoinWake_.notify_all();
    alarmEvents_.Reset();
    loginEvents_.Reset();
    if (hub_) {
        hub_->Stop();
    }
    if (hdHub_) {
        hdHub_->Stop();
    }
}

// Needs StopEvents before it, or the join would wait for a thread that was never told to end. The
// client is closed last because a pass still under way works through it.
void ClusterBackends::Stop() {
    if (mail_) {
        mail_->Stop();
    }
    if (rejoinThread_.joinable()) {
        rejoinThread_.join();
    }
    if (client_) {
        client_->Close();
    }
}

// Alarms are pruned in the node's own store, sessions through the cluster's.
void ClusterBackends::Prune() {
    state_.alarms.Prune();
    sessions_->Prune();
}

void ClusterBackends::FillStatus(RelayStatus& status) {
    status.mailsQueued = mail_->WaitingCount();
    status.mailsSent = mail_->SentCount();
    status.mailsFailed = mail_->FailedCount();
    status.mailsRefused = mail_->RefusedCount();
    status.mailsExpired = mail_->ExpiredCount();
    // While NATS is away the node's own queue holds the mails.
    status.mailsDroppedFromMemory = state_.mails.DroppedFromMemoryCount();
    // These three fields are filled by a cluster node alone; LocalBackends leaves them untouched.
    status.cluster = true;
    status.node = options_.nodeName;
    status.natsConnected = client_->Connected();
}
