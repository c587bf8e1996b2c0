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

RelayServer::RelayServer(RelayOptions givenOptions, Clock givenNowMs)
    : options(std::move(givenOptions)),
      nowMs(std::move(givenNowMs)),
      pictureWriter(WritePrivateFile),
      work(asio::make_work_guard(io)) {
    if (options.web.bindAddress.empty()) {
        options.web.bindAddress = options.bindAddress;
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
    const std::filesystem::path dataDir = options.dataDir;
    if (const int failure = CreatePrivateFolders(dataDir); failure != 0) {
        error = "cannot create the data folder " + dataDir.string() + ": " + std::strerror(failure);
        return false;
    }
    const std::string databasePath = (dataDir / "relay.db").string();
    database = Database::Open(databasePath, error);
    if (!database) {
        return false;
    }
    std::unique_ptr<SmtpSender> sender;
    if (!options.smtpUrl.empty()) {
        SmtpSettings smtp;
        smtp.url = options.smtpUrl;
        smtp.user = options.smtpUser;
        smtp.connectTimeoutMs = options.mail.connectTimeoutMs;
        smtp.sendTimeoutMs = options.mail.sendTimeoutMs;
        if (!options.smtpPasswordFile.empty() &&
            !ReadPasswordFile(options.smtpPasswordFile, smtp.password, error)) {
            return false;
        }
        if (!SmtpSender::InitialiseLibrary()) {
            error = "libcurl cannot be initialised";
            return false;
        }
        sender = std::make_unique<SmtpSender>(std::move(smtp));
    }

    startedMs = nowMs();
    const PasswordHasher hasher(options.passwordHashCost == "minimal"
                                    ? PasswordHasher::Cost::Minimal
                                    : PasswordHasher::Cost::Interactive);
    registry = std::make_unique<CidRegistry>(*database, nowMs);
    LocalHubSettings hubSettings;
    hubSettings.playerKeepAliveMs = options.playerKeepAliveMs;
    hub = std::make_unique<LocalHub>(io, hubSettings);
    alarms = std::make_unique<AlarmStore>(*database, dataDir, Retention(), nowMs, pictureWriter);
    mails = std::make_unique<MailQueue>(*database, options.mail, nowMs);
    if (options.cluster.Enabled() && !OpenCluster(error)) {
        return false;
    }
    passwords = std::make_unique<PasswordKeeper>(Registry(), hasher);
    if (sender) {
        Log(LogLevel::Info, kArea, "mail server %s%s", sender->ShownUrl().c_str(),
            options.smtpUser.empty() ? "" : " (with login)");
        MailTexts texts;
        texts.alarmSubject = options.mailSubject;
        texts.alarmBody = options.mailBody;
        if (clusterMail) {
            clusterMail->StartSending(std::move(sender), texts, options.mailFrom);
        } else {
            mailWorker =
                std::make_unique<MailWorker>(*mails, *alarms, std::move(sender), texts,
                                             options.mailFrom, options.mail.rateWindowMs, nowMs);
        }
    } else {
        Log(LogLevel::Warning, kArea,
            clusterMail ? "no --smtp-url: this node sends no mail (other nodes may)"
                        : "no --smtp-url: alarm mails are queued but not sent");
    }
    MailIntake& intake = clusterMail ? static_cast<MailIntake&>(*clusterMail) : *mails;
    desk = std::make_unique<AlarmDesk>(
        Shelf(), intake,
        [this] {
            if (mailWorker) {
                mailWorker->Wake();
            }
        },
        nowMs);
    HubCameraSide& cameraSide = natsHub ? static_cast<HubCameraSide&>(*natsHub) : *hub;
    services.reset(
        new CameraServices{Registry(), *passwords, cameraSide,
                           [this](int32_t cid, const std::string& peer, AlarmUpload upload) {
                               desk->OnUpload(cid, peer, std::move(upload));
                           },
                           connections, options.protocolVersion, options.camera, counters});

    const size_t descriptors = DescriptorLimit();
    maxConnections =
        std::min<size_t>(static_cast<size_t>(options.maxConnections),
                         descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                                : kReservedDescriptors);
    std::string reason;
    acceptor = Listen(io, options.bindAddress, options.cameraPort, reason);
    if (!acceptor) {
        error = "cannot listen on " + options.bindAddress + ":" +
                std::to_string(options.cameraPort) + ": " + reason;
        return false;
    }
    boost::system::error_code ignored;
    cameraPort = acceptor->local_endpoint(ignored).port();
    if (!OpenWeb(hasher, error)) {
        return false;
    }
    if (natsHub) {
        natsHub->Start();
        rejoinThread = std::thread([this] { RunRejoins(); });
    }
    acceptPause = std::make_unique<asio::steady_timer>(io);
    retentionTimer = std::make_unique<asio::steady_timer>(io);
    Log(LogLevel::Info, kArea,
        "listening for cameras on %s:%u (protocol version %d, up to %zu connections); data in %s",
        options.bindAddress.c_str(), cameraPort, options.protocolVersion, maxConnections,
        dataDir.c_str());
    alarms->Prune();
    Accept();
    ArmRetention();
    if (mailWorker) {
        mailWorker->Start();
    }
    return true;
}

RetentionLimits RelayServer::Retention() const {
    RetentionLimits retention;
    retention.keepMs = int64_t{options.keepDays} * 24 * 60 * 60 * 1000;
    retention.keepBytes = options.keepMb * 1024 * 1024;
    return retention;
}

bool RelayServer::OpenCluster(std::string& error) {
    const ClusterOptions& cluster = options.cluster;
    NatsSettings nats;
    nats.servers = SplitServerList(cluster.natsServers);
    nats.nodeName = cluster.nodeName;
    nats.credentialsFile = cluster.natsCredentialsFile;
    nats.reconnectWaitMs = cluster.reconnectWaitMs;
    natsClient = NatsClient::Connect(nats, error);
    if (!natsClient) {
        return false;
    }
    KvBucketSettings bucket;
    bucket.replicas = cluster.replicas;
    bucket.name = "ostavel_cameras";
    bucket.description = "Ostavel relay: CIDs, cameras, where they are online";
    if (!(camerasBucket = KvBucket::Open(*natsClient, bucket, error))) {
        return false;
    }
    bucket.name = "ostavel_sessions";
    bucket.description = "Ostavel relay: web viewer sessions (token hashes)";
    bucket.maxAgeMs = options.web.sessionLifetimeMs;
    if (!(sessionsBucket = KvBucket::Open(*natsClient, bucket, error))) {
        return false;
    }
    bucket.name = "ostavel_alarms";
    bucket.description = "Ostavel relay: each camera's alarm list";
    bucket.maxAgeMs = 0;
    bucket.maxValueBytes = 128 * 1024;
    if (!(alarmsBucket = KvBucket::Open(*natsClient, bucket, error))) {
        return false;
    }
    bucket.name = "ostavel_mail";
    bucket.description = "Ostavel relay: queued mails, each camera's mail slot";
    bucket.maxAgeMs = options.mail.giveUpMs + 24 * 60 * 60 * 1000;
    bucket.maxValueBytes = 64 * 1024;
    if (!(mailBucket = KvBucket::Open(*natsClient, bucket, error))) {
        return false;
    }
    clusterRegistry =
        std::make_unique<ClusterRegistry>(*camerasBucket, *registry, cluster.nodeName, nowMs);
    clusterRegistry->ForgetOwnOnlineRecords();
    NatsHubSettings hubSettings;
    hubSettings.leaseRenewMs = cluster.leaseRenewMs;
    hubSettings.leaseMs = cluster.leaseMs;
    natsHub = std::make_unique<NatsHub>(io, *hub, *natsClient, hubSettings,
                                        [this](int32_t cid, bool online) {
                                            if (online) {
                                                clusterRegistry->MarkOnline(cid);
                                            } else {
                                                clusterRegistry->MarkOffline(cid);
                                            }
                                        });
    clusterAlarms =
        std::make_unique<ClusterAlarms>(*natsClient, *alarmsBucket, *alarms, Retention(), nowMs);
    if (!clusterAlarms->Open(cluster.replicas, error)) {
        return false;
    }
    ClusterMailSettings mailSettings;
    mailSettings.timings = options.mail;
    mailSettings.replicas = cluster.replicas;
    mailSettings.ackWaitMs = cluster.mailAckWaitMs > 0 ? cluster.mailAckWaitMs
                                                       : int64_t{options.mail.connectTimeoutMs} +
                                                             options.mail.sendTimeoutMs + 30000;
    clusterMail = std::make_unique<ClusterMail>(*natsClient, *mailBucket, *mails, *clusterAlarms,
                                                mailSettings, nowMs);
    if (!clusterMail->Open(error)) {
        return false;
    }
    natsClient->AddStateListener([this](bool connected) {
        if (connected) {
            {
                std::lock_guard guard(stopLock);
                rejoinWanted = true;
            }
            stopSignal.notify_all();
        }
    });
    // What an earlier run kept while NATS was away goes in first.
    rejoinWanted = true;
    Log(LogLevel::Info, kArea, "node %s of a relay cluster, NATS at %s", cluster.nodeName.c_str(),
        natsClient->ServerUrl().c_str());
    return true;
}

void RelayServer::RunRejoins() {
    for (;;) {
        {
            std::unique_lock guard(stopLock);
            stopSignal.wait(guard, [this] { return rejoinWanted || stopRequested; });
            if (stopRequested) {
                return;
            }
            rejoinWanted = false;
        }
        Rejoin();
    }
}

void RelayServer::Rejoin() {
    clusterRegistry->WriteBack();
    if (clusterSessions != nullptr) {
        clusterSessions->WriteBack();
    }
    const std::map<int64_t, int64_t> moved = clusterAlarms->MoveLocalAlarms();
    clusterMail->HandOnLocalMails(moved);
}

bool RelayServer::OpenWeb(const PasswordHasher& hasher, std::string& error) {
    const WebOptions& webOptions = options.web;
    if (sessionsBucket) {
        auto shared = std::make_unique<ClusterSessions>(*sessionsBucket, Registry(),
                                                        webOptions.sessionLifetimeMs, nowMs);
        clusterSessions = shared.get();
        sessions = std::move(shared);
    } else {
        sessions = std::make_unique<WebSessionStore>(*database, *registry,
                                                     webOptions.sessionLifetimeMs, nowMs);
    }
    LoginGuard::Settings lockout;
    lockout.failures = webOptions.lockoutFailures;
    lockout.windowMs = webOptions.lockoutWindowMs;
    lockout.lockMs = webOptions.lockoutMs;
    loginGuard = std::make_unique<LoginGuard>(lockout, nowMs);
    passwordChecker = std::make_unique<PasswordChecker>(
        hasher, static_cast<size_t>(webOptions.limits.loginQueueLimit));
    liveFeeds = std::make_unique<LiveFeeds>(io, Viewers(), webOptions.jpegQuality, nowMs);
    desk->SetStoredListener([this](const AlarmEntry& alarm) { liveFeeds->AlarmStored(alarm); });
    if (natsClient) {
        // The lock-out counts a guesser's tries at every node together.
        loginGuard->SetListener([this](const std::string& cid, const std::string& address,
                                       bool failed) {
            RecordText told;
            told.Set("key", cid).Set("address", address).Set("node", options.cluster.nodeName);
            natsClient->Publish(failed ? "ostavel.login.failed" : "ostavel.login.ok", told.Text());
        });
        loginEvents = natsClient->Subscribe("ostavel.login.*", [this](natsMsg* message) {
            const RecordText told = RecordText::Parse(MessageText(message));
            if (told.Get("node") == options.cluster.nodeName || told.Get("key").empty()) {
                return;
            }
            if (std::string_view(natsMsg_GetSubject(message)) == "ostavel.login.failed") {
                loginGuard->FailedElsewhere(told.Get("key"), told.Get("address"));
            } else {
                loginGuard->SucceededElsewhere(told.Get("key"), told.Get("address"));
            }
        });
        // Alarms stored by other nodes reach the open pages here.
        alarmEvents = natsClient->Subscribe("ostavel.alarm.*", [this](natsMsg* message) {
            const RecordText event = RecordText::Parse(MessageText(message));
            const int32_t cid = CidOfSubject(natsMsg_GetSubject(message), 2);
            const auto id = event.Number("id");
            const auto at = event.Number("at_ms");
            if (cid > 0 && id && at && event.Get("node") != options.cluster.nodeName) {
                liveFeeds->AlarmStored(AlarmEntry{*id, cid, *at});
            }
        });
    }
    webApp = std::make_unique<WebApp>(
        WebServices{io, Viewers(), Registry(), Shelf(), *sessions, *loginGuard, *passwordChecker,
                    *liveFeeds, counters, [this] { return Status(); }, options.web});
    webContext.reset(new WebContext{*webApp, *liveFeeds, webConnections, counters, options.web});
    web = std::make_unique<WebListener>(io, *webContext);
    return web->Open(error);
}

RelayStatus RelayServer::Status() {
    RelayStatus status;
    status.uptimeMs = nowMs() - startedMs;
    status.camerasOnline = hub ? hub->OnlineCount() : 0;
    status.liveViewers = counters.liveViewers.load();
    status.webConnections = counters.webConnections.load();
    status.liveFeeds = liveFeeds ? liveFeeds->FeedCount() : 0;
    status.picturesReceived = counters.picturesReceived.load();
    status.picturesRelayed = counters.picturesRelayed.load();
    status.picturesDropped = counters.picturesDropped.load();
    status.mailsQueued = clusterMail ? clusterMail->WaitingCount()
                         : mails     ? mails->WaitingCount()
                                     : 0;
    status.mailsSent = clusterMail ? clusterMail->SentCount() : mails ? mails->SentCount() : 0;
    status.mailsFailed = clusterMail ? clusterMail->FailedCount()
                         : mails     ? mails->FailedCount()
                                     : 0;
    if (natsClient) {
        status.cluster = true;
        status.node = options.cluster.nodeName;
        status.natsConnected = natsClient->Connected();
    }
    status.loginsFailed = counters.loginsFailed.load();
    status.cameraBytesIn = counters.cameraBytesIn.load();
    status.cameraBytesOut = counters.cameraBytesOut.load();
    status.webBytesIn = counters.webBytesIn.load();
    status.webBytesOut = counters.webBytesOut.load();
    return status;
}

void RelayServer::Accept() {
    AcceptConnections(io, *acceptor, *acceptPause, kArea, "a camera", [this](tcp::socket socket) {
        if (connections.Count() >= maxConnections) {
            boost::system::error_code ignored;
            const auto peer = socket.remote_endpoint(ignored);
            Log(LogLevel::Warning, kArea, "%s:%u: closed: %zu connections are open already",
                peer.address().to_string().c_str(), peer.port(), maxConnections);
            socket.close(ignored);
        } else {
            std::make_shared<CameraConnection>(std::move(socket), *services)->Start();
        }
    });
}

void RelayServer::ArmRetention() {
    retentionTimer->expires_after(std::chrono::milliseconds(options.retentionCheckMs));
    retentionTimer->async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            alarms->Prune();
            sessions->Prune();
            ArmRetention();
        }
    });
}

void RelayServer::StartThreads(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([this] { io.run(); });
    }
}

void RelayServer::Start() {
    StartThreads(static_cast<size_t>(options.threads));
}

void RelayServer::Run() {
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& error, int signalNumber) {
        if (!error) {
            Log(LogLevel::Info, kArea, "%s: stopping", ::strsignal(signalNumber));
            RequestStop();
        }
    });
    StartThreads(static_cast<size_t>(options.threads));
    {
        std::unique_lock guard(stopLock);
        stopSignal.wait(guard, [this] { return stopRequested; });
    }
    signals.cancel();
    Stop();
}

void RelayServer::RequestStop() {
    {
        std::lock_guard guard(stopLock);
        stopRequested = true;
    }
    stopSignal.notify_all();
}

void RelayServer::Stop() {
    {
        std::lock_guard guard(stopLock);
        if (stopped) {
            return;
        }
        stopped = true;
        stopRequested = true;
    }
    stopSignal.notify_all();
    if (acceptor) {
        asio::post(io, [this] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            acceptPause->cancel();
            retentionTimer->cancel();
        });
        if (web) {
            web->Close();
        }
        connections.CloseAll("the relay stops");
        webConnections.CloseAll();
        // Each connection closes on its own strand; give them a moment to do so.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while ((connections.Count() > 0 || webConnections.Count() > 0) && !threads.empty() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (liveFeeds) {
        liveFeeds->CloseAll();
    }
    alarmEvents.Reset();
    loginEvents.Reset();
    if (natsHub) {
        natsHub->Stop();
    }
    work.reset();
    io.stop();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads.clear();
    if (mailWorker) {
        mailWorker->Stop();
    }
    if (clusterMail) {
        clusterMail->Stop();
    }
    if (rejoinThread.joinable()) {
        rejoinThread.join();
    }
    if (natsClient) {
        natsClient->Close();
    }
    if (passwords) {
        passwords->Stop();
    }
    if (passwordChecker) {
        passwordChecker->Stop();
    }
    if (database) {
        database->Checkpoint();
        Log(LogLevel::Info, kArea, "stopped; %zu mail(s) wait in the queue",
            mails ? mails->WaitingCount() : size_t{0});
    }
}

ShutdownOrderResult RelayServer::RemoteShutdown(int32_t cid, const std::string& requestedBy) {
    return OrderRemoteShutdown(*hub, cid, requestedBy);
}
