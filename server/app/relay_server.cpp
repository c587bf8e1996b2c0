/*
 * Builds the relay part by part on one io_context, runs that context on a small pool of threads
 * and takes it down again. Open makes the parts in the order of their needs: folder lock,
 * database, mail, backends, password keeper, alarm desk, then the camera port and the web port.
 * Handlers queued meanwhile wait until Run or Start brings up the pool. Run keeps the calling
 * thread out of the pool and lets it sleep until stopRequested_ is set, so that Stop can join the
 * pool from there. stopLock_ guards stopRequested_ and stopped_.
 */
#include "app/relay_server.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "app/cluster_backends.h"
#include "app/descriptor_budget.h"
#include "app/local_backends.h"
#include "common/log_text.h"
#include "common/private_files.h"
#include "platform/errno_text.h"
#include "store/picture_sweep.h"

namespace asio = boost::asio;

namespace {

constexpr char kArea[] = "relay";

}  // namespace

int64_t RelayServer::SystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The work guard keeps io_.run() from returning while nothing is pending, so the pool lives on
// between events until Stop lets the guard go.
RelayServer::RelayServer(RelayOptions options, Clock nowMs)
    : options_(std::move(options)),
      nowMs_(std::move(nowMs)),
      pictureWriter_(WritePrivateFile),
      work_(asio::make_work_guard(io_)),
      retentionTimer_(io_),
      mail_(options_.mail) {
    // Done before a port is made, so that an operator who sets the camera address alone gets both
    // ports on it.
    if (options_.web.bindAddress.empty()) {
        options_.web.bindAddress = options_.camera.bindAddress;
    }
}

// Also covers a relay whose Open failed half-way, since Stop checks its pointers before using
// them. After Run it finds stopped_ set and returns.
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
        error = "cannot create the data folder " + dataDir.string() + ": " + ErrnoText(failure);
        return false;
    }
    // Two relays on one folder would both send every mail and remove each other's pictures.
    dataLock_ = std::make_unique<InstanceLock>((dataDir / "relay.lock").string());
    // Asked ahead of the general failure below, because here the message can name the process that
    // holds the lock.
    if (dataLock_->CurrentState() == InstanceLock::State::HeldByAnother) {
        const pid_t holder = dataLock_->Holder();
        error = "the data folder " + dataDir.string() + " is in use by another ostavel-relay (" +
                (holder > 0 ? "pid " + std::to_string(holder) : std::string("pid unknown")) + ")";
        return false;
    }
    if (dataLock_->CurrentState() != InstanceLock::State::Held) {
        error = "cannot lock the data folder: " + dataLock_->Error();
        return false;
    }
    database_ = Database::Open((dataDir / "relay.db").string(), error);
    // The short circuit leaves the mail service unopened when the database failed, so error keeps
    // the database's message.
    if (!database_ || !mail_.Open(error)) {
        return false;
    }
    startedMs_ = nowMs_();
    if (!OpenBackends(error)) {
        return false;
    }
    // The exact word "minimal" picks the cheap cost; whatever else the option holds gives
    // Interactive.
    const PasswordHasher hasher(options_.store.passwordHashCost == "minimal"
                                    ? PasswordHasher::Cost::Minimal
                                    : PasswordHasher::Cost::Interactive);
    passwords_ = std::make_unique<PasswordKeeper>(backends_->Registry(), hasher);
    backends_->SendMails(mail_.TakeSender(), mail_.Texts(), mail_.From());
    desk_ = std::make_unique<AlarmDesk>(
        backends_->Shelf(), backends_->Mails(), [this] { backends_->MailQueued(); }, nowMs_,
        options_.store.alarmStoreIntervalMs);

    // Must come before the two ports are made: it rewrites the connection caps in options_ that
    // they are constructed with.
    ShareDescriptors();
    camera_ = std::make_unique<CameraPort>(
        io_, options_.camera, backends_->Registry(), *passwords_, backends_->CameraSide(),
        [this](int32_t cid, const std::string& peer, AlarmUpload upload, FullSizePictures full) {
            desk_->OnUpload(cid, peer, std::move(upload), std::move(full));
        },
        counters_, backends_->HdCameraSide());
    if (!camera_->Open(error)) {
        return false;
    }
    web_ = std::make_unique<WebPort>(
        io_, options_.web, hasher,
        WebBackends{backends_->ViewerSide(), backends_->HdViewerSide(), backends_->Registry(),
                    backends_->Shelf(), backends_->Sessions()},
        counters_, [this] { return Status(); }, nowMs_);
    // Set here and not where the desk is made, because the listener dereferences web_, which did
    // not exist yet.
    desk_->SetStoredListener([this](const AlarmEntry& alarm) { web_->Feeds().AlarmStored(alarm); });
    backends_->ConnectWebViewer(web_->Guard(), web_->Feeds());
    if (!web_->Open(error)) {
        return false;
    }
    backends_->Start();
    Log(LogLevel::Info, kArea,
        "listening for cameras on %s:%u (protocol version %d, up to %zu connections); data in %s",
        options_.camera.bindAddress.c_str(), camera_->Port(), options_.camera.protocolVersion,
        camera_->MaxConnections(), dataDir.c_str());
    // The sweep and the first prune run before the camera port starts and before the pool exists,
    // so no upload from that port is writing pictures meanwhile.
    RemoveUnnamedPictures(backends_->Local().alarms, dataDir);
    backends_->Local().alarms.Prune();
    camera_->Start();
    ArmRetention();
    return true;
}

// Overwrites the configured caps with what the budget grants, so options_ afterwards holds the
// caps in force. A limit raised from 1024 to 4096 is logged as "4096 (raised from 1024)"; caps
// that do not fit turn the line into a warning.
void RelayServer::ShareDescriptors() {
    size_t before = 0;
    const size_t limit = RaiseDescriptorLimit(before);
    const DescriptorBudget budget =
        SplitDescriptors(limit, static_cast<size_t>(options_.camera.maxConnections),
                         static_cast<size_t>(options_.web.limits.maxConnections));
    options_.camera.maxConnections = static_cast<int>(budget.cameraConnections);
    options_.web.limits.maxConnections = static_cast<int>(budget.browserConnections);
    const std::string raised =
        before < limit ? " (raised from " + std::to_string(before) + ")" : std::string();
    Log(budget.asSet ? LogLevel::Info : LogLevel::Warning, kArea,
        "file descriptors: %zu%s; up to %zu camera and %zu browser connections%s, %zu kept for "
        "files",
        limit, raised.c_str(), budget.cameraConnections, budget.browserConnections,
        budget.asSet ? "" : " (the caps set do not fit: shared in their proportion)",
        kReservedDescriptors);
}

bool RelayServer::OpenBackends(std::string& error) {
    if (!options_.cluster.Enabled()) {
        backends_ =
            std::make_unique<LocalBackends>(io_, *database_, options_, nowMs_, pictureWriter_);
        return true;
    }
    auto cluster =
        std::make_unique<ClusterBackends>(io_, *database_, options_, nowMs_, pictureWriter_);
    const bool opened = cluster->Open(error);
    // Kept even when Open failed, so that Stop can still end whatever the cluster backends had
    // begun.
    backends_ = std::move(cluster);
    return opened;
}

// Parts that do not exist yet count as 0. The counters are read one after another while the pool
// goes on counting, so the figures are no snapshot of one instant: a picture may be in
// picturesReceived and not yet in picturesRelayed.
RelayStatus RelayServer::Status() {
    RelayStatus status;
    status.uptimeMs = nowMs_() - startedMs_;
    if (backends_) {
        status.camerasOnline = backends_->Local().hub.OnlineCount();
        backends_->FillStatus(status);
    }
    status.liveViewers = counters_.liveViewers.load();
    status.webConnections = counters_.webConnections.load();
    status.liveFeeds = web_ ? web_->Feeds().FeedCount() : 0;
    status.hdFeeds = web_ ? web_->HdLiveFeeds().FeedCount() : 0;
    status.hdDecoders = web_ ? web_->HdLiveFeeds().DecoderCount() : 0;
    status.hdCameras = backends_ ? backends_->Local().hdHub.OnlineCount() : 0;
    status.hdFramesReceived = counters_.hdFramesReceived.load();
    status.hdFramesRelayed = counters_.hdFramesRelayed.load();
    status.hdFramesDropped = counters_.hdFramesDropped.load();
    status.hdJpegsMade = counters_.hdJpegsMade.load();
    status.picturesReceived = counters_.picturesReceived.load();
    status.picturesRelayed = counters_.picturesRelayed.load();
    status.picturesDropped = counters_.picturesDropped.load();
    status.loginsFailed = counters_.loginsFailed.load();
    status.cameraBytesIn = counters_.cameraBytesIn.load();
    status.cameraBytesOut = counters_.cameraBytesOut.load();
    status.webBytesIn = counters_.webBytesIn.load();
    status.webBytesOut = counters_.webBytesOut.load();
    return status;
}

// The timer is armed again after the prune, so the interval runs from the end of one to the start
// of the next: with 60 s set and a prune of 5 s, they start 65 s apart. A cancelled wait arrives
// with an error and ends the chain.
void RelayServer::ArmRetention() {
    retentionTimer_.expires_after(std::chrono::milliseconds(options_.store.retentionCheckMs));
    retentionTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            backends_->Prune();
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

void RelayServer::WatchSignals() {
    signals_ = std::make_unique<asio::signal_set>(io_, SIGINT, SIGTERM);
}

// The signal handler runs on a pool thread, which cannot join itself; it therefore only requests
// the stop, and the thread waiting here carries it out. A RequestStop made before Run is not lost,
// as the wait looks at the flag first.
void RelayServer::Run() {
    if (!signals_) {
        WatchSignals();
    }
    signals_->async_wait([this](const boost::system::error_code& error, int signalNumber) {
        if (!error) {
            Log(LogLevel::Info, kArea, "%s: stopping", ::sigdescr_np(signalNumber));
            RequestStop();
        }
    });
    StartThreads(static_cast<size_t>(options_.threads));
    {
        std::unique_lock guard(stopLock_);
        stopSignal_.wait(guard, [this] { return stopRequested_; });
    }
    // Ends the wait when the stop came from RequestStop. The signals stay registered, so a second
    // SIGTERM during Stop does not kill the process.
    signals_->cancel();
    Stop();
}

// The flag is set under the lock so that the notification cannot fall between the waiter's check
// and its sleep. After Start nobody waits on it; there the owner calls Stop.
void RelayServer::RequestStop() {
    {
        std::lock_guard guard(stopLock_);
        stopRequested_ = true;
    }
    stopSignal_.notify_all();
}

// Works from the outside in: the ports close while the pool still runs, because the connections
// need it to finish; then the pool is joined, and the parts behind it stop with no handler
// running. A second caller returns at once, without waiting for the first.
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
    if (camera_) {
        asio::post(io_, [this] { retentionTimer_.cancel(); });
        camera_->Close();
        if (web_) {
            web_->Close();
        }
        // Each connection closes on its own strand; give them a moment to do so.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Left early once both counts are 0. Without pool threads no close could make progress, so
        // the wait is skipped.
        while ((camera_->ConnectionCount() > 0 || (web_ && web_->ConnectionCount() > 0)) &&
               !threads_.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (web_) {
        web_->LeaveHub();
    }
    if (backends_) {
        backends_->StopEvents();
    }
    work_.reset();
    // Makes run() return even with handlers still queued, such as those of connections that
    // outlasted the three seconds; dropping the guard alone would wait for them.
    io_.stop();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
    if (backends_) {
        backends_->Stop();
    }
    if (passwords_) {
        passwords_->Stop();
    }
    if (web_) {
        web_->Stop();
    }
    // Comes last, after the backends, the password keeper and the web port have stopped. The
    // backends may be missing if Open failed early, and the queue then counts as 0.
    if (database_) {
        database_->Checkpoint();
        Log(LogLevel::Info, kArea, "stopped; %zu mail(s) wait in the queue",
            backends_ ? backends_->Local().mails.WaitingCount() : size_t{0});
    }
}

// Asks this relay's own hub. backends_ is dereferenced unchecked, so Open must have succeeded.
ShutdownOrderResult RelayServer::RemoteShutdown(int32_t cid, const std::string& requestedBy) {
    return OrderRemoteShutdown(backends_->Local().hub, cid, requestedBy);
}
