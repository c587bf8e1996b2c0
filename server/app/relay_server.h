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

    uint16_t CameraPort() const { return cameraPort; }
    uint16_t HttpPort() const { return web ? web->Port() : 0; }
    const RelayOptions& Options() const { return options; }
    HubViewerSide& Viewers() { return natsHub ? static_cast<HubViewerSide&>(*natsHub) : *hub; }
    LocalHub& Hub() { return *hub; }
    CameraRegistry& Registry() {
        return clusterRegistry ? static_cast<CameraRegistry&>(*clusterRegistry) : *registry;
    }
    // Cluster mode (--nats): its parts; null when the relay runs alone.
    NatsClient* Nats() { return natsClient.get(); }
    NatsHub* ClusterHub() { return natsHub.get(); }
    AlarmShelf& Shelf() {
        return clusterAlarms ? static_cast<AlarmShelf&>(*clusterAlarms) : *alarms;
    }
    PasswordKeeper& Passwords() { return *passwords; }
    AlarmStore& Alarms() { return *alarms; }
    MailQueue& Mails() { return *mails; }
    size_t ConnectionCount() const { return connections.Count(); }
    LiveFeeds& Feeds() { return *liveFeeds; }
    SessionStore& Sessions() { return *sessions; }
    size_t WebConnectionCount() const { return webConnections.Count(); }
    RelayStatus Status();
    // Sends RemoteShutdown to one online camera, logged with who asked.
    ShutdownOrderResult RemoteShutdown(int32_t cid, const std::string& requestedBy);

    // Replaces how alarm pictures are written (tests of a full disk); before Open.
    void SetPictureWriter(AlarmStore::FileWriter writer) { pictureWriter = std::move(writer); }

  private:
    bool OpenCluster(std::string& error);
    RetentionLimits Retention() const;
    bool OpenWeb(const PasswordHasher& hasher, std::string& error);
    void RunRejoins();
    void Rejoin();
    void Accept();
    void ArmRetention();
    void StartThreads(size_t count);

    RelayOptions options;
    Clock nowMs;
    AlarmStore::FileWriter pictureWriter;

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<boost::asio::steady_timer> acceptPause;
    std::unique_ptr<boost::asio::steady_timer> retentionTimer;
    uint16_t cameraPort = 0;
    size_t maxConnections = 1000;

    std::unique_ptr<Database> database;
    // Cluster mode only.
    std::unique_ptr<NatsClient> natsClient;
    std::unique_ptr<KvBucket> camerasBucket;
    std::unique_ptr<KvBucket> sessionsBucket;
    std::unique_ptr<KvBucket> alarmsBucket;
    std::unique_ptr<KvBucket> mailBucket;
    std::unique_ptr<ClusterRegistry> clusterRegistry;
    std::unique_ptr<NatsHub> natsHub;
    std::unique_ptr<ClusterAlarms> clusterAlarms;
    std::unique_ptr<ClusterMail> clusterMail;
    ClusterSessions* clusterSessions = nullptr;
    NatsSubscription alarmEvents;
    NatsSubscription loginEvents;
    std::thread rejoinThread;
    bool rejoinWanted = false;
    std::unique_ptr<CidRegistry> registry;
    std::unique_ptr<PasswordKeeper> passwords;
    std::unique_ptr<LocalHub> hub;
    std::unique_ptr<AlarmStore> alarms;
    std::unique_ptr<MailQueue> mails;
    std::unique_ptr<MailWorker> mailWorker;
    std::unique_ptr<AlarmDesk> desk;
    ConnectionSet connections;
    RelayCounters counters;
    std::unique_ptr<CameraServices> services;

    std::unique_ptr<SessionStore> sessions;
    std::unique_ptr<LoginGuard> loginGuard;
    std::unique_ptr<PasswordChecker> passwordChecker;
    std::unique_ptr<LiveFeeds> liveFeeds;
    std::unique_ptr<WebApp> webApp;
    WebConnectionSet webConnections;
    std::unique_ptr<WebContext> webContext;
    std::unique_ptr<WebListener> web;
    int64_t startedMs = 0;

    std::vector<std::thread> threads;
    std::mutex stopLock;
    std::condition_variable stopSignal;
    bool stopRequested = false;
    bool stopped = false;
};
