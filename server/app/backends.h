// Where the relay's parts keep their state and meet each other's: this relay's SQLite file and
// its own hub (LocalBackends), or NATS shared with other relay nodes, the SQLite file then being
// the node's copy while NATS is away (ClusterBackends). Chosen once at start; the camera port,
// the web port and the mail take what they need from here and never ask which it is.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/relay_options.h"
#include "hub/hub.h"
#include "hub/local_hub.h"
#include "mail/mail_composer.h"
#include "mail/mail_queue.h"
#include "mail/smtp_sender.h"
#include "store/alarm_store.h"
#include "store/camera_registry.h"
#include "store/cid_registry.h"
#include "store/database.h"
#include "store/web_session_store.h"
#include "web/live_feed.h"
#include "web/login_guard.h"
#include "web/metrics_text.h"

// The hub of the HD frames: like the slow sequence's, but the HD connection keeps itself alive
// and a late viewer may start from a longer held set.
inline LocalHubSettings HdHubSettings(const RelayOptions& options) {
    LocalHubSettings settings;
    settings.playerKeepAliveMs = 0;
    settings.heldLimitBytes = options.web.hd.heldLimitBytes;
    settings.area = "hd";
    settings.startName = "HdStart";
    return settings;
}

// What a relay keeps itself, alone or as one node of several: the CID registry, the hubs of the
// cameras connected here (the slow sequence's and HD's), the alarm store and the mail queue, all
// in its SQLite file.
struct LocalState {
    using Clock = std::function<int64_t()>;  // milliseconds since 1970
    LocalState(boost::asio::io_context& io, Database& database, const RelayOptions& options,
               const Clock& nowMs, AlarmStore::FileWriter writer)
        : cids(database, nowMs),
          hub(io, options.hub),
          hdHub(io, HdHubSettings(options)),
          alarms(database, options.dataDir, options.store.Retention(), nowMs, std::move(writer)),
          mails(database, options.mail.timings, nowMs, options.mail.memory) {}

    CidRegistry cids;
    LocalHub hub;
    LocalHub hdHub;
    AlarmStore alarms;
    MailQueue mails;
};

class Backends {
  public:
    virtual ~Backends() = default;

    virtual CameraRegistry& Registry() = 0;
    virtual HubCameraSide& CameraSide() = 0;
    virtual HubViewerSide& ViewerSide() = 0;
    // The HD frames' hub, of the same two sides.
    virtual HubCameraSide& HdCameraSide() = 0;
    virtual HubViewerSide& HdViewerSide() = 0;
    virtual AlarmShelf& Shelf() = 0;
    virtual MailIntake& Mails() = 0;
    virtual SessionStore& Sessions() = 0;
    virtual LocalState& Local() = 0;

    // Sends mails from this relay with sender; without one (no mail server) logs what becomes of
    // them.
    virtual void SendMails(std::unique_ptr<SmtpSender> sender, const MailTexts& texts,
                           const std::string& from) = 0;
    // A mail was queued: the sender looks now.
    virtual void MailQueued() = 0;
    // What the web viewer must hear of beyond this relay: login tries, alarms stored elsewhere.
    virtual void ConnectWebViewer(LoginGuard& guard, LiveFeeds& feeds) = 0;
    // Everything is open: the threads of the backends start.
    virtual void Start() = 0;
    // The relay stops: no more events from outside, while the pool still runs.
    virtual void StopEvents() = 0;
    // The pool has stopped: the threads of the backends end.
    virtual void Stop() = 0;
    // Removes old alarm pictures and ended sessions.
    virtual void Prune() = 0;
    // The mail counts, and the node's state among others.
    virtual void FillStatus(RelayStatus& status) = 0;
};
