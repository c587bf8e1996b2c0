/*
 * Runs a relay for cameras: it listens for their TCP connections, opens a web side beside them,
 * keeps alarm pictures within a retention limit and queues alarm mails. Open has to succeed first;
 * it builds the services in the order they depend on each other and hangs the accept and retention
 * handlers on one shared io context. Start or Run then adds the threads that carry out those
 * handlers, Run also waiting for a signal or RequestStop. Stop does its work once: connections are
 * closed while the threads still run, then the threads are joined, and only then do the mail and
 * password workers and the database finish.
 */
#include "relay_server.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>

#include "log_text.h"
#include "private_files.h"
#include "smtp_sender.h"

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
        // The system may refuse the raise, so the limit is read back: the number returned is the
        // one in force, not the one asked for.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // "No limit" becomes 1 << 20, that is 1048576, so that Open can subtract from it and compare
    // it like a real limit.
    return limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<size_t>(limit.rlim_cur);
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, 4096, bytes)) {
        error = "cannot read the SMTP password file " + path + ": " + std::strerror(errno);
        return false;
    }
    password.assign(bytes.begin(), bytes.end());
    // A line end at the end of the file is not part of the password: "abc\r\n" becomes "abc".
    // Trailing spaces stay.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
        password.pop_back();
    }
    struct stat info {};
    // 077 covers the permission bits of group and others: mode 0640 leaves 040 and warns, 0600
    // leaves 0. The password is used either way.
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

// The work guard holds io.run in its loop while no handler is pending, until Stop resets it. The
// body reads options, since givenOptions has been moved from by then.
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

// Returns false with error set at the first step that fails and leaves what was built before it,
// so Stop has to test the services for null. Accepting, the retention timer and the mail worker
// start last, after the last step that can make Open fail.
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
    // Stays null without an SMTP address, and then no mail worker is made further down. A password
    // file that cannot be read ends Open here, before the services exist.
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
    // Any value but the exact word "minimal" gives the interactive cost, a misspelt one included.
    const PasswordHasher hasher(options.passwordHashCost == "minimal"
                                    ? PasswordHasher::Cost::Minimal
                                    : PasswordHasher::Cost::Interactive);
    registry = std::make_unique<CidRegistry>(*database, nowMs);
    passwords = std::make_unique<PasswordKeeper>(*registry, hasher);
    LocalHubSettings hubSettings;
    hubSettings.playerKeepAliveMs = options.playerKeepAliveMs;
    hub = std::make_unique<LocalHub>(io, hubSettings);
    RetentionLimits retention;
    // The int64_t has to be on the first factor so that the whole product is 64 bits wide: 30 days
    // are 2592000000 ms, more than a 32-bit int holds.
    retention.keepMs = int64_t{options.keepDays} * 24 * 60 * 60 * 1000;
    retention.keepBytes = options.keepMb * 1024 * 1024;
    alarms = std::make_unique<AlarmStore>(*database, dataDir, retention, nowMs, pictureWriter);
    mails = std::make_unique<MailQueue>(*database, options.mail, nowMs);
    if (sender) {
        // The address is read before the sender moves into the worker below, which leaves this
        // pointer empty.
        Log(LogLevel::Info, kArea, "mail server %s%s", sender->ShownUrl().c_str(),
            options.smtpUser.empty() ? "" : " (with login)");
        MailTexts texts;
        texts.alarmSubject = options.mailSubject;
        texts.alarmBody = options.mailBody;
        mailWorker =
            std::make_unique<MailWorker>(*mails, *alarms, std::move(sender), texts,
                                         options.mailFrom, options.mail.rateWindowMs, nowMs);
    } else {
        Log(LogLevel::Warning, kArea, "no --smtp-url: alarm mails are queued but not sent");
    }
    desk = std::make_unique<AlarmDesk>(
        *alarms, *mails,
        [this] {
            // Tested at each call, because alarms are queued without an SMTP address too, and then
            // there is no worker to wake.
            if (mailWorker) {
                mailWorker->Wake();
            }
        },
        nowMs);
    services.reset(
        new CameraServices{*registry, *passwords, *hub,
                           [this](int32_t cid, const std::string& peer, AlarmUpload upload) {
                               desk->OnUpload(cid, peer, std::move(upload));
                           },
                           connections, options.protocolVersion, options.camera, counters});

    const size_t descriptors = DescriptorLimit();
    // The smaller of the configured number and what the descriptors allow. With 1024 descriptors
    // and 5000 configured it is 1024 - 64 = 960; with 500 configured it stays 500. At 128
    // descriptors or fewer the cap is a flat 64, so the subtraction cannot reach zero or wrap.
    maxConnections =
        std::min<size_t>(static_cast<size_t>(options.maxConnections),
                         descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                                : kReservedDescriptors);
    try {
        const tcp::endpoint endpoint(asio::ip::make_address(options.bindAddress),
                                     static_cast<uint16_t>(options.cameraPort));
        acceptor = std::make_unique<tcp::acceptor>(io);
        acceptor->open(endpoint.protocol());
        // Has to come before bind to have an effect; it lets a restarted relay take the port while
        // old connections still linger in the system.
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen(asio::socket_base::max_listen_connections);
        // Read back from the socket, because with a configured port of 0 the system picks the
        // number.
        cameraPort = acceptor->local_endpoint().port();
    } catch (const boost::system::system_error& failure) {
        error = "cannot listen on " + options.bindAddress + ":" +
                std::to_string(options.cameraPort) + ": " + failure.code().message();
        return false;
    }
    if (!OpenWeb(hasher, error)) {
        return false;
    }
    // Both timers must exist before Accept and ArmRetention below, whose handlers use them without
    // a null test.
    acceptPause = std::make_unique<asio::steady_timer>(io);
    retentionTimer = std::make_unique<asio::steady_timer>(io);
    Log(LogLevel::Info, kArea,
        "listening for cameras on %s:%u (protocol version %d, up to %zu connections); data in %s",
        options.bindAddress.c_str(), cameraPort, options.protocolVersion, maxConnections,
        dataDir.c_str());
    // The timer first fires after a whole interval, so what expired while the relay was down goes
    // now.
    alarms->Prune();
    Accept();
    ArmRetention();
    if (mailWorker) {
        mailWorker->Start();
    }
    return true;
}

// Relies on the database, registry, hub, alarms and desk that Open has made by now. Within it the
// order matters as well: the app takes the stores and feeds, the context takes the app, and the
// listener takes the context.
bool RelayServer::OpenWeb(const PasswordHasher& hasher, std::string& error) {
    const WebOptions& webOptions = options.web;
    sessions = std::make_unique<WebSessionStore>(*database, *registry, webOptions.sessionLifetimeMs,
                                                 nowMs);
    LoginGuard::Settings lockout;
    lockout.failures = webOptions.lockoutFailures;
    lockout.windowMs = webOptions.lockoutWindowMs;
    lockout.lockMs = webOptions.lockoutMs;
    loginGuard = std::make_unique<LoginGuard>(lockout, nowMs);
    passwordChecker = std::make_unique<PasswordChecker>(
        hasher, static_cast<size_t>(webOptions.limits.loginQueueLimit));
    liveFeeds = std::make_unique<LiveFeeds>(io, *hub, webOptions.jpegQuality, nowMs);
    desk->SetStoredListener([this](const AlarmEntry& alarm) { liveFeeds->AlarmStored(alarm); });
    webApp = std::make_unique<WebApp>(
        WebServices{io, *hub, *registry, *alarms, *sessions, *loginGuard, *passwordChecker,
                    *liveFeeds, counters, [this] { return Status(); }, options.web});
    webContext.reset(new WebContext{*webApp, *liveFeeds, webConnections, counters, options.web});
    web = std::make_unique<WebListener>(io, *webContext);
    return web->Open(error);
}

// Parts that Open has not built count as 0. Each counter is read on its own, so the numbers need
// not belong to the same instant.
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
    status.mailsQueued = mails ? mails->WaitingCount() : 0;
    status.mailsSent = mails ? mails->SentCount() : 0;
    status.mailsFailed = mails ? mails->FailedCount() : 0;
    status.loginsFailed = counters.loginsFailed.load();
    status.cameraBytesIn = counters.cameraBytesIn.load();
    status.cameraBytesOut = counters.cameraBytesOut.load();
    status.webBytesIn = counters.webBytesIn.load();
    status.webBytesOut = counters.webBytesOut.load();
    return status;
}

void RelayServer::Accept() {
    // Each accepted socket gets a strand of its own: the handlers of one camera do not overlap,
    // while different cameras are served in parallel by the io threads.
    acceptor->async_accept(asio::make_strand(io), [this](const boost::system::error_code& error,
                                                         tcp::socket socket) {
        // Returning without another Accept ends the chain; this is how closing the acceptor in
        // Stop takes effect.
        if (error == asio::error::operation_aborted || !acceptor->is_open()) {
            return;
        }
        if (error) {
            // Out of descriptors or memory: wait a moment instead of spinning.
            Log(LogLevel::Warning, kArea, "cannot accept a camera: %s", error.message().c_str());
            acceptPause->expires_after(std::chrono::milliseconds(100));
            acceptPause->async_wait([this](const boost::system::error_code& waitError) {
                if (!waitError) {
                    Accept();
                }
            });
            return;
        }
        if (connections.Count() >= maxConnections) {
            boost::system::error_code ignored;
            // The form with an error code does not throw when the peer has already gone; an
            // exception here would leave io.run and end the process.
            const auto peer = socket.remote_endpoint(ignored);
            Log(LogLevel::Warning, kArea, "%s:%u: closed: %zu connections are open already",
                peer.address().to_string().c_str(), peer.port(), maxConnections);
            socket.close(ignored);
        } else {
            // The pointer is not kept here, so the connection lives beyond this statement only
            // through references it takes to itself in Start.
            std::make_shared<CameraConnection>(std::move(socket), *services)->Start();
        }
        Accept();
    });
}

// Rearmed only after both prunes are done, so two timed passes never overlap and the interval
// counts from the end of the last one. A cancelled wait arrives as an error and ends the chain.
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
    // This handler runs on an io thread, and Stop joins those threads. A thread cannot join
    // itself, so the handler only asks, and the thread inside Run does the stopping.
    signals.async_wait([this](const boost::system::error_code& error, int signalNumber) {
        if (!error) {
            Log(LogLevel::Info, kArea, "%s: stopping", ::strsignal(signalNumber));
            RequestStop();
        }
    });
    StartThreads(static_cast<size_t>(options.threads));
    {
        std::unique_lock guard(stopLock);
        // The predicate covers a request that came before the wait began, as well as wakeups
        // without a cause.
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
        // The first caller does the work; a later one, such as the destructor after Run, returns
        // at once. Setting stopRequested too releases a Run that is still waiting.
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
        // Without threads no handler would run and the counts could not fall, so the wait is
        // skipped. The steady clock keeps the three seconds right when the system time is changed.
        while ((connections.Count() > 0 || webConnections.Count() > 0) && !threads.empty() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (liveFeeds) {
        liveFeeds->CloseAll();
    }
    work.reset();
    // Makes run return even with handlers still queued. The joins come before the workers stop,
    // because handlers use those workers until the last thread is gone.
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
    if (passwords) {
        passwords->Stop();
    }
    if (passwordChecker) {
        passwordChecker->Stop();
    }
    if (database) {
        // Comes after the joins and the workers' Stop, so that it follows their last writes.
        database->Checkpoint();
        Log(LogLevel::Info, kArea, "stopped; %zu mail(s) wait in the queue",
            mails ? mails->WaitingCount() : size_t{0});
    }
}

// Uses hub without a null test, so Open must have succeeded before.
ShutdownOrderResult RelayServer::RemoteShutdown(int32_t cid, const std::string& requestedBy) {
    return OrderRemoteShutdown(*hub, cid, requestedBy);
}
