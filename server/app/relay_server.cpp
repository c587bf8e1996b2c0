#include "app/relay_server.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>

#include "cluster/record_text.h"
#include "common/accept_loop.h"
#include "common/log_text.h"
#include "common/private_files.h"
#include "mail/smtp_sender.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr char kArea[] = "relay";
// Descriptors kept free for the database, the mail connection and the log.
constexpr size_t kReservedDescriptors = 64;

// The most descriptors this process may have open, after raising the soft limit as far as the
// hard one allows: every camera is one.
size_t DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<size_t>(limit.rlim_cur);
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, 4096, bytes)) {
        error = "cannot read the SMTP password file " + path + ": " + std::strerror(errno);
        return false;
    }
    password.assign(bytes.begin(), bytes.end());
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
        password.pop_back();
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        Log(LogLevel::Warning, kArea, "the SMTP password file %s can be read by others",
            path.c_str());
    }
    return true;
}

}  // namespace

int64_t RelayServer::SystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RelayServer::RelayServer(RelayOptions options, Clock nowMs)
    : options_(std::move(options)),
      nowMs_(std::move(nowMs)),
      pictureWriter_(WritePrivateFile),
      work_(asio::make_work_guard(io_)) {
    if (options_.web.bindAddress.empty()) {
        options_.web.bindAddress = options_.bindAddress;
    }
}

RelayServer::~RelayServer() {
    Stop();
}

bool RelayServer::Open(std::string& error) {
    if (!PasswordHasher::Initialise()) {
        error = "libsodium cannot be initialised";
        return false;
    }
    const std::filesystem::path dataDir = options_.dataDir;
    if (const int failure = CreatePrivateFolders(dataDir); failure != 0) {
        error = "cannot create the data folder " + dataDir.string() + ": " + std::strerror(failure);
        return false;
    }
    const std::string databasePath = (dataDir / "relay.db").string();
    database_ = Database::Open(databasePath, error);
    if (!database_) {
        return false;
    }
    std::unique_ptr<SmtpSender> sender;
    if (!options_.smtpUrl.empty()) {
        SmtpSettings smtp;
        smtp.url = options_.smtpUrl;
        smtp.user = options_.smtpUser;
        smtp.connectTimeoutMs = options_.mail.connectTimeoutMs;
        smtp.sendTimeoutMs = options_.mail.sendTimeoutMs;
        if (!options_.smtpPasswordFile.empty() &&
            !ReadPasswordFile(options_.smtpPasswordFile, smtp.password, error)) {
            return false;
        }
        if (!SmtpSender::InitialiseLibrary()) {
            error = "libcurl cannot be initialised";
            return false;
        }
        sender = std::make_unique<SmtpSender>(std::move(smtp));
    }

    startedMs_ = nowMs_();
    const PasswordHasher hasher(options_.passwordHashCost == "minimal"
                                    ? PasswordHasher::Cost::Minimal
                                    : PasswordHasher::Cost::Interactive);
    registry_ = std::make_unique<CidRegistry>(*database_, nowMs_);
    LocalHubSettings hubSettings;
    hubSettings.playerKeepAliveMs = options_.playerKeepAliveMs;
    hub_ = std::make_unique<LocalHub>(io_, hubSettings);
    alarms_ =
        std::make_unique<AlarmStore>(*database_, dataDir, Retention(), nowMs_, pictureWriter_);
    mails_ = std::make_unique<MailQueue>(*database_, options_.mail, nowMs_);
    if (options_.cluster.Enabled() && !OpenCluster(error)) {
        return false;
    }
    passwords_ = std::make_unique<PasswordKeeper>(Registry(), hasher);
    if (sender) {
        Log(LogLevel::Info, kArea, "mail server %s%s", sender->ShownUrl().c_str(),
            options_.smtpUser.empty() ? "" : " (with login)");
        MailTexts texts;
        texts.alarmSubject = options_.mailSubject;
        texts.alarmBody = options_.mailBody;
        if (clusterMail_) {
            clusterMail_->StartSending(std::move(sender), texts, options_.mailFrom);
        } else {
            mailWorker_ =
                std::make_unique<MailWorker>(*mails_, *alarms_, std::move(sender), texts,
                                             options_.mailFrom, options_.mail.rateWindowMs, nowMs_);
        }
    } else {
        Log(LogLevel::Warning, kArea,
            clusterMail_ ? "no --smtp-url: this node sends no mail (other nodes may)"
                         : "no --smtp-url: alarm mails are queued but not sent");
    }
    MailIntake& intake = clusterMail_ ? static_cast<MailIntake&>(*clusterMail_) : *mails_;
    desk_ = std::make_unique<AlarmDesk>(
        Shelf(), intake,
        [this] {
            if (mailWorker_) {
                mailWorker_->Wake();
            }
        },
        nowMs_);
    HubCameraSide& cameraSide = natsHub_ ? static_cast<HubCameraSide&>(*natsHub_) : *hub_;
    services_.reset(
        new CameraServices{Registry(), *passwords_, cameraSide,
                           [this](int32_t cid, const std::string& peer, AlarmUpload upload) {
                               desk_->OnUpload(cid, peer, std::move(upload));
                           },
                           connections_, options_.protocolVersion, options_.camera, counters_});

    const size_t descriptors = DescriptorLimit();
    maxConnections_ =
        std::min<size_t>(static_cast<size_t>(options_.maxConnections),
                         descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                                : kReservedDescriptors);
    std::string reason;
    acceptor_ = Listen(io_, options_.bindAddress, options_.cameraPort, reason);
    if (!acceptor_) {
        error = "cannot listen on " + options_.bindAddress + ":" +
                std::to_string(options_.cameraPort) + ": " + reason;
        return false;
    }
    boost::system::error_code ignored;
    cameraPort_ = acceptor_->local_endpoint(ignored).port();
    if (!OpenWeb(hasher, error)) {
        return false;
    }
    if (natsHub_) {
        natsHub_->Start();
        rejoinThread_ = std::thread([this] { RunRejoins(); });
    }
    acceptPause_ = std::make_unique<asio::steady_timer>(io_);
    retentionTimer_ = std::make_unique<asio::steady_timer>(io_);
    Log(LogLevel::Info, kArea,
        "listening for cameras on %s:%u (protocol version %d, up to %zu connections); data in %s",
        options_.bindAddress.c_str(), cameraPort_, options_.protocolVersion, maxConnections_,
        dataDir.c_str());
    alarms_->Prune();
    Accept();
    ArmRetention();
    if (mailWorker_) {
        mailWorker_->Start();
    }
    return true;
}

RetentionLimits RelayServer::Retention() const {
    RetentionLimits retention;
    retention.keepMs = int64_t{options_.keepDays} * 24 * 60 * 60 * 1000;
    retention.keepBytes = options_.keepMb * 1024 * 1024;
    return retention;
}

bool RelayServer::OpenCluster(std::string& error) {
    const ClusterOptions& cluster = options_.cluster;
    NatsSettings nats;
    nats.servers = SplitServerList(cluster.natsServers);
    nats.nodeName = cluster.nodeName;
    nats.credentialsFile = cluster.natsCredentialsFile;
    nats.reconnectWaitMs = cluster.reconnectWaitMs;
    natsClient_ = NatsClient::Connect(nats, error);
    if (!natsClient_) {
        return false;
    }
    KvBucketSettings bucket;
    bucket.replicas = cluster.replicas;
    bucket.name = "ostavel_cameras";
    bucket.description = "Ostavel relay: CIDs, cameras, where they are online";
    if (!(camerasBucket_ = KvBucket::Open(*natsClient_, bucket, error))) {
        return false;
    }
    bucket.name = "ostavel_sessions";
    bucket.description = "Ostavel relay: web viewer sessions (token hashes)";
    bucket.maxAgeMs = options_.web.sessionLifetimeMs;
    if (!(sessionsBucket_ = KvBucket::Open(*natsClient_, bucket, error))) {
        return false;
    }
    bucket.name = "ostavel_alarms";
    bucket.description = "Ostavel relay: each camera's alarm list";
    bucket.maxAgeMs = 0;
    bucket.maxValueBytes = 128 * 1024;
    if (!(alarmsBucket_ = KvBucket::Open(*natsClient_, bucket, error))) {
        return false;
    }
    bucket.name = "ostavel_mail";
    bucket.description = "Ostavel relay: queued mails, each camera's mail slot";
    bucket.maxAgeMs = options_.mail.giveUpMs + 24 * 60 * 60 * 1000;
    bucket.maxValueBytes = 64 * 1024;
    if (!(mailBucket_ = KvBucket::Open(*natsClient_, bucket, error))) {
        return false;
    }
    clusterRegistry_ =
        std::make_unique<ClusterRegistry>(*camerasBucket_, *registry_, cluster.nodeName, nowMs_);
    clusterRegistry_->ForgetOwnOnlineRecords();
    NatsHubSettings hubSettings;
    hubSettings.leaseRenewMs = cluster.leaseRenewMs;
    hubSettings.leaseMs = cluster.leaseMs;
    natsHub_ = std::make_unique<NatsHub>(io_, *hub_, *natsClient_, hubSettings,
                                         [this](int32_t cid, bool online) {
                                             if (online) {
                                                 clusterRegistry_->MarkOnline(cid);
                                             } else {
                                                 clusterRegistry_->MarkOffline(cid);
                                             }
                                         });
    clusterAlarms_ = std::make_unique<ClusterAlarms>(*natsClient_, *alarmsBucket_, *alarms_,
                                                     Retention(), nowMs_);
    if (!clusterAlarms_->Open(cluster.replicas, error)) {
        return false;
    }
    ClusterMailSettings mailSettings;
    mailSettings.timings = options_.mail;
    mailSettings.replicas = cluster.replicas;
    mailSettings.ackWaitMs = cluster.mailAckWaitMs > 0 ? cluster.mailAckWaitMs
                                                       : int64_t{options_.mail.connectTimeoutMs} +
                                                             options_.mail.sendTimeoutMs + 30000;
    clusterMail_ = std::make_unique<ClusterMail>(*natsClient_, *mailBucket_, *mails_,
                                                 *clusterAlarms_, mailSettings, nowMs_);
    if (!clusterMail_->Open(error)) {
        return false;
    }
    natsClient_->AddStateListener([this](bool connected) {
        if (connected) {
            {
                std::lock_guard guard(stopLock_);
                rejoinWanted_ = true;
            }
            stopSignal_.notify_all();
        }
    });
    // What an earlier run kept while NATS was away goes in first.
    rejoinWanted_ = true;
    Log(LogLevel::Info, kArea, "node %s of a relay cluster, NATS at %s", cluster.nodeName.c_str(),
        natsClient_->ServerUrl().c_str());
    return true;
}

void RelayServer::RunRejoins() {
    for (;;) {
        {
            std::unique_lock guard(stopLock_);
            stopSignal_.wait(guard, [this] { return rejoinWanted_ || stopRequested_; });
            if (stopRequested_) {
                return;
            }
            rejoinWanted_ = false;
        }
        Rejoin();
    }
}

void RelayServer::Rejoin() {
    clusterRegistry_->WriteBack();
    if (clusterSessions_ != nullptr) {
        clusterSessions_->WriteBack();
    }
    const std::map<int64_t, int64_t> moved = clusterAlarms_->MoveLocalAlarms();
    clusterMail_->HandOnLocalMails(moved);
}

bool RelayServer::OpenWeb(const PasswordHasher& hasher, std::string& error) {
    const WebOptions& webOptions = options_.web;
    if (sessionsBucket_) {
        auto shared = std::make_unique<ClusterSessions>(*sessionsBucket_, Registry(),
                                                        webOptions.sessionLifetimeMs, nowMs_);
        clusterSessions_ = shared.get();
        sessions_ = std::move(shared);
    } else {
        sessions_ = std::make_unique<WebSessionStore>(*database_, *registry_,
                                                      webOptions.sessionLifetimeMs, nowMs_);
    }
    LoginGuard::Settings lockout;
    lockout.failures = webOptions.lockoutFailures;
    lockout.windowMs = webOptions.lockoutWindowMs;
    lockout.lockMs = webOptions.lockoutMs;
    loginGuard_ = std::make_unique<LoginGuard>(lockout, nowMs_);
    passwordChecker_ = std::make_unique<PasswordChecker>(
        hasher, static_cast<size_t>(webOptions.limits.loginQueueLimit));
    liveFeeds_ = std::make_unique<LiveFeeds>(io_, Viewers(), webOptions.jpegQuality, nowMs_);
    desk_->SetStoredListener([this](const AlarmEntry& alarm) { liveFeeds_->AlarmStored(alarm); });
    if (natsClient_) {
        // The lock-out counts a guesser's tries at every node together.
        loginGuard_->SetListener([this](const std::string& cid, const std::string& address,
                                        bool failed) {
            RecordText told;
            told.Set("key", cid).Set("address", address).Set("node", options_.cluster.nodeName);
            natsClient_->Publish(failed ? "ostavel.login.failed" : "ostavel.login.ok", told.Text());
        });
        loginEvents_ = natsClient_->Subscribe("ostavel.login.*", [this](natsMsg* message) {
            const RecordText told = RecordText::Parse(MessageText(message));
            if (told.Get("node") == options_.cluster.nodeName || told.Get("key").empty()) {
                return;
            }
            if (std::string_view(natsMsg_GetSubject(message)) == "ostavel.login.failed") {
                loginGuard_->FailedElsewhere(told.Get("key"), told.Get("address"));
            } else {
                loginGuard_->SucceededElsewhere(told.Get("key"), told.Get("address"));
            }
        });
        // Alarms stored by other nodes reach the open pages here.
        alarmEvents_ = natsClient_->Subscribe("ostavel.alarm.*", [this](natsMsg* message) {
            const RecordText event = RecordText::Parse(MessageText(message));
            const int32_t cid = CidOfSubject(natsMsg_GetSubject(message), 2);
            const auto id = event.Number("id");
            const auto at = event.Number("at_ms");
            if (cid > 0 && id && at && event.Get("node") != options_.cluster.nodeName) {
                liveFeeds_->AlarmStored(AlarmEntry{*id, cid, *at});
            }
        });
    }
    webApp_ = std::make_unique<WebApp>(WebServices{
        io_, Viewers(), Registry(), Shelf(), *sessions_, *loginGuard_, *passwordChecker_,
        *liveFeeds_, counters_, [this] { return Status(); }, options_.web});
    webContext_.reset(
        new WebContext{*webApp_, *liveFeeds_, webConnections_, counters_, options_.web});
    web_ = std::make_unique<WebListener>(io_, *webContext_);
    return web_->Open(error);
}

RelayStatus RelayServer::Status() {
    RelayStatus status;
    status.uptimeMs = nowMs_() - startedMs_;
    status.camerasOnline = hub_ ? hub_->OnlineCount() : 0;
    status.liveViewers = counters_.liveViewers.load();
    status.webConnections = counters_.webConnections.load();
    status.liveFeeds = liveFeeds_ ? liveFeeds_->FeedCount() : 0;
    status.picturesReceived = counters_.picturesReceived.load();
    status.picturesRelayed = counters_.picturesRelayed.load();
    status.picturesDropped = counters_.picturesDropped.load();
    status.mailsQueued = clusterMail_ ? clusterMail_->WaitingCount()
                         : mails_     ? mails_->WaitingCount()
                                      : 0;
    status.mailsSent = clusterMail_ ? clusterMail_->SentCount() : mails_ ? mails_->SentCount() : 0;
    status.mailsFailed = clusterMail_ ? clusterMail_->FailedCount()
                         : mails_     ? mails_->FailedCount()
                                      : 0;
    if (natsClient_) {
        status.cluster = true;
        status.node = options_.cluster.nodeName;
        status.natsConnected = natsClient_->Connected();
    }
    status.loginsFailed = counters_.loginsFailed.load();
    status.cameraBytesIn = counters_.cameraBytesIn.load();
    status.cameraBytesOut = counters_.cameraBytesOut.load();
    status.webBytesIn = counters_.webBytesIn.load();
    status.webBytesOut = counters_.webBytesOut.load();
    return status;
}

void RelayServer::Accept() {
    AcceptConnections(
        io_, *acceptor_, *acceptPause_, kArea, "a camera", [this](tcp::socket socket) {
            if (connections_.Count() >= maxConnections_) {
                boost::system::error_code ignored;
                const auto peer = socket.remote_endpoint(ignored);
                Log(LogLevel::Warning, kArea, "%s:%u: closed: %zu connections are open already",
                    peer.address().to_string().c_str(), peer.port(), maxConnections_);
                socket.close(ignored);
            } else {
                std::make_shared<CameraConnection>(std::move(socket), *services_)->Start();
            }
        });
}

void RelayServer::ArmRetention() {
    retentionTimer_->expires_after(std::chrono::milliseconds(options_.retentionCheckMs));
    retentionTimer_->async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            alarms_->Prune();
            sessions_->Prune();
            ArmRetention();
        }
    });
}

void RelayServer::StartThreads(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

void RelayServer::Start() {
    StartThreads(static_cast<size_t>(options_.threads));
}

void RelayServer::Run() {
    asio::signal_set signals(io_, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& error, int signalNumber) {
        if (!error) {
            Log(LogLevel::Info, kArea, "%s: stopping", ::strsignal(signalNumber));
            RequestStop();
        }
    });
    StartThreads(static_cast<size_t>(options_.threads));
    {
        std::unique_lock guard(stopLock_);
        stopSignal_.wait(guard, [this] { return stopRequested_; });
    }
    signals.cancel();
    Stop();
}

void RelayServer::RequestStop() {
    {
        std::lock_guard guard(stopLock_);
        stopRequested_ = true;
    }
    stopSignal_.notify_all();
}

void RelayServer::Stop() {
    {
        std::lock_guard guard(stopLock_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        stopRequested_ = true;
    }
    stopSignal_.notify_all();
    if (acceptor_) {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_->close(ignored);
            acceptPause_->cancel();
            retentionTimer_->cancel();
        });
        if (web_) {
            web_->Close();
        }
        connections_.CloseAll("the relay stops");
        webConnections_.CloseAll();
        // Each connection closes on its own strand; give them a moment to do so.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while ((connections_.Count() > 0 || webConnections_.Count() > 0) && !threads_.empty() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (liveFeeds_) {
        liveFeeds_->CloseAll();
    }
    alarmEvents_.Reset();
    loginEvents_.Reset();
    if (natsHub_) {
        natsHub_->Stop();
    }
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
    if (mailWorker_) {
        mailWorker_->Stop();
    }
    if (clusterMail_) {
        clusterMail_->Stop();
    }
    if (rejoinThread_.joinable()) {
        rejoinThread_.join();
    }
    if (natsClient_) {
        natsClient_->Close();
    }
    if (passwords_) {
        passwords_->Stop();
    }
    if (passwordChecker_) {
        passwordChecker_->Stop();
    }
    if (database_) {
        database_->Checkpoint();
        Log(LogLevel::Info, kArea, "stopped; %zu mail(s) wait in the queue",
            mails_ ? mails_->WaitingCount() : size_t{0});
    }
}

ShutdownOrderResult RelayServer::RemoteShutdown(int32_t cid, const std::string& requestedBy) {
    return OrderRemoteShutdown(*hub_, cid, requestedBy);
}
