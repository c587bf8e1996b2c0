// ostavel-relay as a whole: the data folder and its database, the CID registry, the hub, the
// alarm store, the mail queue and its sender, the camera port with its connections, and the
// web viewer's port with its sessions and live pictures, all on one io_context served by a
// small fixed pool of threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/relay_options.h"
#include "camera/camera_connection.h"
#include "camera/connection_set.h"
#include "cluster/cluster_alarms.h"
#include "cluster/cluster_mail.h"
#include "cluster/cluster_registry.h"
#include "cluster/cluster_sessions.h"
#include "cluster/nats_hub.h"
#include "common/relay_counters.h"
#include "hub/local_hub.h"
#include "hub/remote_shutdown.h"
#include "mail/alarm_desk.h"
#include "mail/mail_queue.h"
#include "mail/mail_worker.h"
#include "store/alarm_store.h"
#include "store/cid_registry.h"
#include "store/database.h"
#include "store/password_keeper.h"
#include "store/web_session_store.h"
#include "web/live_feed.h"
#include "web/login_guard.h"
#include "web/metrics_text.h"
#include "web/password_checker.h"
#include "web/web_app.h"
#include "web/web_connection_set.h"
#include "web/web_context.h"
#include "web/web_listener.h"

class RelayServer {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    static int64_t SystemNowMs();

    explicit RelayServer(RelayOptions options, Clock nowMs = SystemNowMs);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Creates the data folder, opens the database, reads the mail password and starts
    // listening; false with a message naming what failed.
    bool Open(std::string& error);
    // Runs the pool until SIGTERM or SIGINT (or RequestStop), then stops cleanly.
    void Run();
    // Runs the pool on threads of its own (tests); Stop ends it.
    void Start();
    // May be called from any thread, also a signal handler's strand; returns at once.
    void RequestStop();
    // Closes the camera port and every connection, ends the mail sender and the pool, and
    // writes the database back. Idempotent; not on a pool thread.
    void Stop();

    uint16_t CameraPort() const { return cameraPort_; }
    uint16_t HttpPort() const { return web_ ? web_->Port() : 0; }
    const RelayOptions& Options() const { return options_; }
    HubViewerSide& Viewers() { return natsHub_ ? static_cast<HubViewerSide&>(*natsHub_) : *hub_; }
    LocalHub& Hub() { return *hub_; }
    CameraRegistry& Registry() {
        return clusterRegistry_ ? static_cast<CameraRegistry&>(*clusterRegistry_) : *registry_;
    }
    // Cluster mode (--nats): its parts; null when the relay runs alone.
    NatsClient* Nats() { return natsClient_.get(); }
    NatsHub* ClusterHub() { return natsHub_.get(); }
    AlarmShelf& Shelf() {
        return clusterAlarms_ ? static_cast<AlarmShelf&>(*clusterAlarms_) : *alarms_;
    }
    PasswordKeeper& Passwords() { return *passwords_; }
    AlarmStore& Alarms() { return *alarms_; }
    MailQueue& Mails() { return *mails_; }
    size_t ConnectionCount() const { return connections_.Count(); }
    LiveFeeds& Feeds() { return *liveFeeds_; }
    SessionStore& Sessions() { return *sessions_; }
    size_t WebConnectionCount() const { return webConnections_.Count(); }
    RelayStatus Status();
    // Sends RemoteShutdown to one online camera, logged with who asked.
    ShutdownOrderResult RemoteShutdown(int32_t cid, const std::string& requestedBy);

    // Replaces how alarm pictures are written (tests of a full disk); before Open.
    void SetPictureWriter(AlarmStore::FileWriter writer) { pictureWriter_ = std::move(writer); }

  private:
    bool OpenCluster(std::string& error);
    RetentionLimits Retention() const;
    bool OpenWeb(const PasswordHasher& hasher, std::string& error);
    void RunRejoins();
    void Rejoin();
    void Accept();
    void ArmRetention();
    void StartThreads(size_t count);

    RelayOptions options_;
    Clock nowMs_;
    AlarmStore::FileWriter pictureWriter_;

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<boost::asio::steady_timer> acceptPause_;
    std::unique_ptr<boost::asio::steady_timer> retentionTimer_;
    uint16_t cameraPort_ = 0;
    size_t maxConnections_ = 1000;

    std::unique_ptr<Database> database_;
    // Cluster mode only.
    std::unique_ptr<NatsClient> natsClient_;
    std::unique_ptr<KvBucket> camerasBucket_;
    std::unique_ptr<KvBucket> sessionsBucket_;
    std::unique_ptr<KvBucket> alarmsBucket_;
    std::unique_ptr<KvBucket> mailBucket_;
    std::unique_ptr<ClusterRegistry> clusterRegistry_;
    std::unique_ptr<NatsHub> natsHub_;
    std::unique_ptr<ClusterAlarms> clusterAlarms_;
    std::unique_ptr<ClusterMail> clusterMail_;
    ClusterSessions* clusterSessions_ = nullptr;
    NatsSubscription alarmEvents_;
    NatsSubscription loginEvents_;
    std::thread rejoinThread_;
    bool rejoinWanted_ = false;
    std::unique_ptr<CidRegistry> registry_;
    std::unique_ptr<PasswordKeeper> passwords_;
    std::unique_ptr<LocalHub> hub_;
    std::unique_ptr<AlarmStore> alarms_;
    std::unique_ptr<MailQueue> mails_;
    std::unique_ptr<MailWorker> mailWorker_;
    std::unique_ptr<AlarmDesk> desk_;
    ConnectionSet connections_;
    RelayCounters counters_;
    std::unique_ptr<CameraServices> services_;

    std::unique_ptr<SessionStore> sessions_;
    std::unique_ptr<LoginGuard> loginGuard_;
    std::unique_ptr<PasswordChecker> passwordChecker_;
    std::unique_ptr<LiveFeeds> liveFeeds_;
    std::unique_ptr<WebApp> webApp_;
    WebConnectionSet webConnections_;
    std::unique_ptr<WebContext> webContext_;
    std::unique_ptr<WebListener> web_;
    int64_t startedMs_ = 0;

    std::vector<std::thread> threads_;
    std::mutex stopLock_;
    std::condition_variable stopSignal_;
    bool stopRequested_ = false;
    bool stopped_ = false;
};
