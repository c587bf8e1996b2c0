// ostavel-relay as a whole, its composition root: the data folder and its database, the
// backends (this relay alone, or one node of several sharing NATS, chosen once at start), the
// mail server, the camera port and the web port, all on one io_context served by a small fixed
// pool of threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/backends.h"
#include "app/relay_options.h"
#include "camera/camera_port.h"
#include "common/relay_counters.h"
#include "hub/remote_shutdown.h"
#include "mail/alarm_desk.h"
#include "mail/mail_service.h"
#include "platform/instance_lock.h"
#include "store/password_keeper.h"
#include "web/web_port.h"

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
    // Takes SIGTERM and SIGINT from now on (the program, before Open: a signal that comes
    // while it opens waits for Run).
    void WatchSignals();
    // Runs the pool until SIGTERM or SIGINT (or RequestStop), then stops cleanly.
    void Run();
    // Runs the pool on threads of its own (tests); Stop ends it.
    void Start();
    // May be called from any thread, also a signal handler's strand; returns at once.
    void RequestStop();
    // Closes both ports and every connection, ends the mail sender and the pool, and writes
    // the database back. Idempotent; not on a pool thread.
    void Stop();

    // What the tests look at, once Open has succeeded.
    uint16_t CameraPortNumber() const { return camera_ ? camera_->Port() : 0; }
    uint16_t CameraTlsPortNumber() const { return camera_ ? camera_->TlsPort() : 0; }
    uint16_t HttpPortNumber() const { return web_ ? web_->Port() : 0; }
    const RelayOptions& Options() const { return options_; }
    HubViewerSide& Viewers() { return backends_->ViewerSide(); }
    LocalHub& Hub() { return backends_->Local().hub; }
    CameraRegistry& Registry() { return backends_->Registry(); }
    PasswordKeeper& Passwords() { return *passwords_; }
    AlarmStore& Alarms() { return backends_->Local().alarms; }
    MailQueue& Mails() { return backends_->Local().mails; }
    size_t ConnectionCount() const { return camera_->ConnectionCount(); }
    LiveFeeds& Feeds() { return web_->Feeds(); }
    HdFeeds& HdLiveFeeds() { return web_->HdLiveFeeds(); }
    LocalHub& HdHub() { return backends_->Local().hdHub; }
    HdAlarmPairs& AlarmPairs() { return camera_->AlarmPairs(); }
    size_t WebConnectionCount() const { return web_->ConnectionCount(); }
    RelayStatus Status();
    // Sends RemoteShutdown to one online camera, logged with who asked.
    ShutdownOrderResult RemoteShutdown(int32_t cid, const std::string& requestedBy);

    // Replaces how alarm pictures are written (tests of a full disk); before Open.
    void SetPictureWriter(AlarmStore::FileWriter writer) { pictureWriter_ = std::move(writer); }

  private:
    bool OpenBackends(std::string& error);
    // Raises the descriptor limit and shares it out between the two ports' caps; logged.
    void ShareDescriptors();
    void ArmRetention();
    void StartThreads(size_t count);

    RelayOptions options_;
    Clock nowMs_;
    // One relay per data folder: held from Open until the relay is gone.
    std::unique_ptr<InstanceLock> dataLock_;
    AlarmStore::FileWriter pictureWriter_;

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::steady_timer retentionTimer_;
    std::unique_ptr<boost::asio::signal_set> signals_;
    RelayCounters counters_;
    int64_t startedMs_ = 0;

    std::unique_ptr<Database> database_;
    std::unique_ptr<Backends> backends_;
    MailService mail_;
    std::unique_ptr<PasswordKeeper> passwords_;
    std::unique_ptr<AlarmDesk> desk_;
    std::unique_ptr<CameraPort> camera_;
    std::unique_ptr<WebPort> web_;

    std::vector<std::thread> threads_;
    std::mutex stopLock_;
    std::condition_variable stopSignal_;
    bool stopRequested_ = false;
    bool stopped_ = false;
};
