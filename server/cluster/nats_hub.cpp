#include "cluster/nats_hub.h"

#include <sodium.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <exception>

#include "cluster/picture_message.h"
#include "cluster/record_text.h"
#include "common/log_text.h"

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr char kArea[] = "cluster";

uint64_t RandomNumber() {
    uint64_t number = 0;
    while (number == 0) {
        randombytes_buf(&number, sizeof number);
    }
    return number;
}

std::string RandomHex() {
    char text[17];
    (void)std::snprintf(text, sizeof text, "%016llx",
                        static_cast<unsigned long long>(RandomNumber()));
    return text;
}

int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::span<const uint8_t> MessageBytes(natsMsg* message) {
    return {reinterpret_cast<const uint8_t*>(natsMsg_GetData(message)),
            static_cast<size_t>(std::max(0, natsMsg_GetDataLength(message)))};
}

}  // namespace

std::string NatsHub::Subject(int32_t cid, const char* what) const {
    return settings_.subjectPrefix + "." + std::to_string(cid) + "." + what;
}

int32_t CidOfSubject(std::string_view subject, size_t part) {
    size_t start = 0;
    for (size_t i = 0; i < part; ++i) {
        start = subject.find('.', start);
        if (start == std::string_view::npos) {
            return 0;
        }
        ++start;
    }
    size_t end = subject.find('.', start);
    if (end == std::string_view::npos) {
        end = subject.size();
    }
    int32_t cid = 0;
    const auto [stop, error] = std::from_chars(subject.data() + start, subject.data() + end, cid);
    return error == std::errc() && stop == subject.data() + end && cid > 0 ? cid : 0;
}

// Holding side: the one viewer of the LocalHub that stands for every other node. Numbers the
// pictures, keeps those from the last keyframe on (for a replay) and publishes them in order on
// a strand of its own.
class NatsHub::Publisher : public ViewerSink, public std::enable_shared_from_this<Publisher> {
  public:
    Publisher(asio::io_context& io, NatsClient& natsClient, std::string subject, size_t limit)
        : strand_(asio::make_strand(io)),
          client_(natsClient),
          subject_(std::move(subject)),
          heldLimit_(limit),
          stream_(RandomNumber()) {}

    // With the LocalHub's lock held.
    void OnPicture(const Picture& picture) override {
        PictureMessage message;
        {
            std::lock_guard guard(lock_);
            message.keyframe = picture.keyframe;
            message.stream = stream_;
            message.sequence = ++sequence_;
            message.accessUnit = picture.accessUnit;
            message.captureUs = picture.captureUs;
            held_.Keep(message, picture.keyframe, PictureBytes(picture), heldLimit_);
        }
        asio::post(strand_, [self = shared_from_this(), message] {
            self->client_.Publish(self->subject_, PackPictureMessage(message));
        });
    }
    void OnCameraOnline(int32_t, bool) override {}

    // A node has begun to watch: the held pictures once more, after what is on its way.
    void Replay() {
        asio::post(strand_, [self = shared_from_this()] {
            std::vector<PictureMessage> again;
            {
                std::lock_guard guard(self->lock_);
                again = self->held_.Items();
            }
            for (PictureMessage& message : again) {
                message.replay = true;
                self->client_.Publish(self->subject_, PackPictureMessage(message));
            }
        });
    }

  private:
    asio::strand<asio::io_context::executor_type> strand_;
    NatsClient& client_;
    const std::string subject_;
    const size_t heldLimit_;
    const uint64_t stream_;
    std::mutex lock_;
    uint64_t sequence_ = 0;
    HeldPictures<PictureMessage> held_;
};

// Viewing side: this node's one viewer of a camera at its own LocalHub. What the LocalHub
// tells it (with its lock held) goes on, in order, through a strand of its own.
class NatsHub::Bridge : public ViewerSink, public std::enable_shared_from_this<Bridge> {
  public:
    Bridge(asio::io_context& io, NatsHub& natsHub, int32_t camera)
        : strand_(asio::make_strand(io)), hub_(natsHub), cid_(camera) {}

    void OnPicture(const Picture& picture) override {
        asio::post(strand_, [self = shared_from_this(), picture] {
            self->hub_.FromBridge(self->cid_, self.get(), &picture, false);
        });
    }
    void OnCameraOnline(int32_t, bool online) override {
        asio::post(strand_, [self = shared_from_this(), online] {
            self->hub_.FromBridge(self->cid_, self.get(), nullptr, online);
        });
    }

  private:
    asio::strand<asio::io_context::executor_type> strand_;
    NatsHub& hub_;
    const int32_t cid_;
};

NatsHub::NatsHub(asio::io_context& io, LocalHub& local, NatsClient& client,
                 NatsHubSettings settings, OnlineListener onlineChanged)
    : io_(io),
      local_(local),
      client_(client),
      settings_(std::move(settings)),
      onlineChanged_(std::move(onlineChanged)),
      node_(client.NodeName()),
      replyPrefix_("ostavel.reply." + client.NodeName() + "." + RandomHex()),
      tick_(io) {}

NatsHub::~NatsHub() {
    // Stop can only throw for want of memory or a broken lock; a destructor must not pass it on.
    try {
        Stop();
    } catch (const std::exception& error) {
        Log(LogLevel::Error, kArea, "the hub did not stop cleanly: %s", error.what());
    }
}

void NatsHub::Start() {
    replies_ =
        client_.Subscribe(replyPrefix_ + ".*", [this](natsMsg* message) { OnReply(message); });
    client_.AddStateListener([this](bool connected) {
        asio::post(io_, [this, connected] { OnConnectionChange(connected); });
    });
    std::lock_guard guard(lock_);
    ArmTick();
}

void NatsHub::Stop() {
    Doomed doomed;
    std::vector<ViewerSubscription> unsubscribed;
    {
        std::lock_guard guard(lock_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        tick_.cancel();
        for (auto& [cid, watch] : watches_) {
            if (!watch.localOnline) {
                SendDemand(cid, 0, false);
            }
            doomed.push_back(std::move(watch.pictures));
            doomed.push_back(std::move(watch.state));
            unsubscribed.push_back(std::move(watch.local));
        }
        for (auto& [cid, offer] : offers_) {
            doomed.push_back(std::move(offer.demand));
            doomed.push_back(std::move(offer.control));
            unsubscribed.push_back(std::move(offer.publishing));
        }
        doomed.push_back(std::move(replies_));
    }
    client_.Flush(500);
    doomed.clear();
    unsubscribed.clear();
    std::lock_guard guard(lock_);
    watches_.clear();
    offers_.clear();
    viewerTokens_.Clear();
}

// ---- holding side ----------------------------------------------------------------------

void NatsHub::Announce(int32_t cid, bool online, int64_t sinceMs) {
    RecordText state;
    state.Set("online", online ? 1 : 0).Set("node", node_).Set("since_ms", sinceMs);
    client_.Publish(Subject(cid, "state"), state.Text());
}

void NatsHub::OfferCamera(int32_t cid, Offer& offer) {
    if (!offer.demand) {
        offer.demand = client_.Subscribe(Subject(cid, "demand"),
                                         [this](natsMsg* message) { OnDemand(message); });
    }
    if (!offer.control) {
        offer.control = client_.Subscribe(Subject(cid, "control"),
                                          [this](natsMsg* message) { OnControl(message); });
    }
}

void NatsHub::EndPublishing(Offer& offer) {
    offer.leases.clear();
    offer.publishing.Reset();
    offer.publisher.reset();
}

void NatsHub::CameraArrived(int32_t cid, std::shared_ptr<CameraLink> link) {
    {
        std::lock_guard guard(lock_);
        // A node that still holds the camera closes that connection: it logged in here.
        RecordText taken;
        taken.Set("order", "taken").Set("node", node_);
        client_.Publish(Subject(cid, "control"), taken.Text());
        local_.CameraArrived(cid, std::move(link));
        Offer& offer = offers_[cid];
        offer.sinceMs = WallClockMs();
        offer.superseded = false;
        OfferCamera(cid, offer);
    }
    // Other nodes are told once the subscriptions for their demand and orders are in place.
    client_.Flush(settings_.requestTimeoutMs);
    {
        std::lock_guard guard(lock_);
        if (auto found = offers_.find(cid); found != offers_.end()) {
            Announce(cid, true, found->second.sinceMs);
        }
    }
    if (onlineChanged_) {
        onlineChanged_(cid, true);
    }
}

void NatsHub::CameraLeft(int32_t cid, const CameraLink* link) {
    Doomed doomed;
    {
        std::lock_guard guard(lock_);
        local_.CameraLeft(cid, link);
        if (local_.IsOnline(cid)) {
            return;  // an older connection of a camera that is here again
        }
        auto found = offers_.find(cid);
        if (found != offers_.end()) {
            doomed.push_back(std::move(found->second.demand));
            doomed.push_back(std::move(found->second.control));
            EndPublishing(found->second);
            offers_.erase(found);
        }
        Announce(cid, false, 0);
    }
    doomed.clear();
    if (onlineChanged_) {
        onlineChanged_(cid, false);
    }
}

void NatsHub::PictureArrived(int32_t cid, int32_t socketID, Picture picture) {
    local_.PictureArrived(cid, socketID, std::move(picture));
}

void NatsHub::PlayerTimedOut(int32_t cid, int32_t socketID) {
    local_.PlayerTimedOut(cid, socketID);
}

void NatsHub::OnDemand(natsMsg* message) {
    const int32_t cid = CidOfSubject(natsMsg_GetSubject(message), 2);
    const RecordText demand = RecordText::Parse(MessageText(message));
    const std::string from = demand.Get("node");
    const char* reply = natsMsg_GetReply(message);
    bool online = false;
    int64_t sinceMs = 0;
    {
        std::lock_guard guard(lock_);
        auto found = offers_.find(cid);
        online = found != offers_.end() && !found->second.superseded && local_.IsOnline(cid);
        sinceMs = online ? found->second.sinceMs : 0;
        if (online && !from.empty() && from != node_ && demand.Get("probe") != "1") {
            Offer& offer = found->second;
            if (demand.Number("viewers").value_or(0) > 0) {
                const auto lease = std::chrono::milliseconds(
                    std::clamp<int64_t>(demand.Number("lease_ms").value_or(settings_.leaseMs), 100,
                                        int64_t{10} * 60 * 1000));
                const bool first = offer.leases.empty();
                const bool newNode = offer.leases.count(from) == 0;
                offer.leases[from] = SteadyClock::now() + lease;
                if (first) {
                    Log(LogLevel::Info, kArea, "CID %d: node %s watches; pictures go out on NATS",
                        cid, Printable(from).c_str());
                    offer.publisher = std::make_shared<Publisher>(
                        io_, client_, Subject(cid, "picture"), settings_.heldLimitBytes);
                    // The LocalHub hands a new viewer its held pictures at once.
                    offer.publishing = ViewerSubscription(
                        local_, local_.Subscribe(cid, offer.publisher, "relay node " + from));
                } else if (newNode || demand.Get("replay") == "1") {
                    offer.publisher->Replay();
                }
            } else if (offer.leases.erase(from) > 0 && offer.leases.empty()) {
                Log(LogLevel::Info, kArea, "CID %d: no other node watches any more", cid);
                EndPublishing(offer);
            }
        }
    }
    if (reply != nullptr && *reply != '\0' && online) {
        RecordText answer;
        answer.Set("online", 1).Set("node", node_).Set("since_ms", sinceMs);
        client_.Publish(reply, answer.Text());
    }
}

void NatsHub::OnControl(natsMsg* message) {
    const int32_t cid = CidOfSubject(natsMsg_GetSubject(message), 2);
    const RecordText order = RecordText::Parse(MessageText(message));
    const std::string what = order.Get("order");
    if (what == "taken") {
        const std::string other = order.Get("node");
        std::lock_guard guard(lock_);
        auto offer = offers_.find(cid);
        if (other != node_ && offer != offers_.end()) {
            offer->second.superseded = true;
            EndPublishing(offer->second);
        }
        if (other != node_ && local_.IsOnline(cid)) {
            Log(LogLevel::Warning, kArea,
                "CID %d: the camera logged in at node %s; this node closes its connection", cid,
                Printable(other).c_str());
            // Closing ends the connection on its strand, which then reports it left.
            local_.CloseCamera(cid, "its CID logged in at relay node " + other);
        }
        return;
    }
    if (what == "shutdown") {
        const bool sent = local_.OrderShutdown(cid);
        if (sent) {
            Log(LogLevel::Warning, kArea, "CID %d: RemoteShutdown sent for node %s (%s)", cid,
                Printable(order.Get("node")).c_str(), Printable(order.Get("by")).c_str());
        }
        const char* reply = natsMsg_GetReply(message);
        if (reply != nullptr && *reply != '\0') {
            RecordText answer;
            answer.Set("sent", sent ? 1 : 0);
            client_.Publish(reply, answer.Text());
        }
    }
}

// ---- viewing side ----------------------------------------------------------------------

void NatsHub::SendDemand(int32_t cid, int viewers, bool replay) {
    RecordText demand;
    demand.Set("node", node_)
        .Set("viewers", viewers)
        .Set("lease_ms", settings_.leaseMs)
        .Set("replay", replay ? 1 : 0);
    client_.Publish(Subject(cid, "demand"), demand.Text(),
                    viewers > 0 ? replyPrefix_ + "." + std::to_string(cid) : std::string());
}

void NatsHub::ResetStream(Watch& watch, bool retire) {
    if (retire && watch.stream != 0) {
        watch.retired.push_back(watch.stream);
        if (watch.retired.size() > 8) {
            watch.retired.erase(watch.retired.begin());
        }
    }
    watch.stream = 0;
    watch.lastSequence = 0;
    watch.streamStarted = false;
    watch.held.Clear();
    RestartViewers(watch.viewers);
}

void NatsHub::Deliver(int32_t, Watch& watch, const Picture& picture) {
    watch.held.Keep(picture, picture.keyframe, PictureBytes(picture), settings_.heldLimitBytes);
    SendToStartedViewers(watch.viewers, picture);
}

void NatsHub::TellOnline(int32_t cid, Watch& watch, bool wasOnline) {
    const bool now = Online(watch);
    if (now == wasOnline) {
        return;
    }
    if (!now) {
        ResetStream(watch);
    }
    for (auto& [token, viewer] : watch.viewers) {
        viewer.sink->OnCameraOnline(cid, now);
    }
}

void NatsHub::SetRemote(int32_t cid, Watch& watch, bool online, const std::string& holder,
                        int64_t sinceMs) {
    const bool was = Online(watch);
    const bool otherNode = !holder.empty() && !watch.holder.empty() && holder != watch.holder;
    if (otherNode && !online) {
        return;  // a node that no longer holds it says goodbye late
    }
    if (otherNode && sinceMs < watch.holderSinceMs) {
        return;  // a node that has not heard yet that the camera moved on
    }
    if (otherNode) {
        ResetStream(watch, true);  // the camera moved: its next stream begins anew
    }
    watch.remoteOnline = online;
    watch.holder = online ? holder : std::string();
    watch.holderSinceMs = online ? sinceMs : 0;
    TellOnline(cid, watch, was);
}

void NatsHub::FromBridge(int32_t cid, const Bridge* bridge, const Picture* picture, bool online) {
    std::lock_guard guard(lock_);
    auto found = watches_.find(cid);
    if (found == watches_.end() || found->second.bridge.get() != bridge) {
        return;
    }
    Watch& watch = found->second;
    if (picture != nullptr) {
        if (watch.localOnline) {
            Deliver(cid, watch, *picture);
        }
        return;
    }
    if (online == watch.localOnline) {
        return;
    }
    const bool was = Online(watch);
    watch.localOnline = online;
    // Either way the pictures come from another source now.
    ResetStream(watch, online);
    if (online) {
        watch.remoteOnline = false;
        watch.holder.clear();
    } else {
        // Maybe it is connected to another node already.
        SendDemand(cid, static_cast<int>(watch.viewers.size()), true);
    }
    TellOnline(cid, watch, was);
}

void NatsHub::OnPictureMessage(natsMsg* message) {
    const int32_t cid = CidOfSubject(natsMsg_GetSubject(message), 2);
    std::optional<PictureMessage> received = UnpackPictureMessage(MessageBytes(message));
    if (!received) {
        return;
    }
    std::lock_guard guard(lock_);
    auto found = watches_.find(cid);
    if (found == watches_.end() || found->second.localOnline) {
        return;
    }
    Watch& watch = found->second;
    if (std::find(watch.retired.begin(), watch.retired.end(), received->stream) !=
        watch.retired.end()) {
        return;
    }
    if (received->stream != watch.stream) {
        ResetStream(watch);
        watch.stream = received->stream;
    }
    if (received->sequence <= watch.lastSequence) {
        return;  // seen already (a replay for another node)
    }
    if (watch.lastSequence != 0 && received->sequence != watch.lastSequence + 1) {
        // A picture was lost on the way: the decoder needs the next keyframe.
        watch.streamStarted = false;
        RestartViewers(watch.viewers);
        watch.held.Clear();
    }
    watch.lastSequence = received->sequence;
    if (!watch.streamStarted && !received->keyframe) {
        return;
    }
    watch.streamStarted = true;
    if (!watch.remoteOnline) {
        SetRemote(cid, watch, true, watch.holder, watch.holderSinceMs);
    }
    Picture picture;
    picture.cid = cid;
    picture.keyframe = received->keyframe;
    picture.accessUnit = std::move(received->accessUnit);
    picture.captureUs = received->captureUs;
    Deliver(cid, watch, picture);
}

void NatsHub::OnState(natsMsg* message) {
    const int32_t cid = CidOfSubject(natsMsg_GetSubject(message), 2);
    const RecordText state = RecordText::Parse(MessageText(message));
    const std::string from = state.Get("node");
    if (from.empty() || from == node_) {
        return;
    }
    std::lock_guard guard(lock_);
    auto found = watches_.find(cid);
    if (found == watches_.end() || found->second.localOnline) {
        return;
    }
    const bool online = state.Number("online").value_or(0) == 1;
    SetRemote(cid, found->second, online, from, state.Number("since_ms").value_or(0));
    if (online) {
        // Ask at once: the camera starts streaming for this node without waiting for a renewal.
        SendDemand(cid, static_cast<int>(found->second.viewers.size()), true);
    }
}

void NatsHub::OnReply(natsMsg* message) {
    const std::string_view subject = natsMsg_GetSubject(message);
    const size_t dot = subject.rfind('.');
    const int32_t cid =
        dot == std::string_view::npos ? 0 : CidOfSubject(subject.substr(dot + 1), 0);
    std::lock_guard guard(lock_);
    auto found = watches_.find(cid);
    if (found == watches_.end() || found->second.localOnline) {
        return;
    }
    if (natsMsg_IsNoResponders(message)) {
        // Nobody holds the camera: it is offline (its node may have died).
        SetRemote(cid, found->second, false, std::string(), 0);
        return;
    }
    const RecordText answer = RecordText::Parse(MessageText(message));
    SetRemote(cid, found->second, answer.Number("online").value_or(0) == 1, answer.Get("node"),
              answer.Number("since_ms").value_or(0));
}

ViewerToken NatsHub::Subscribe(int32_t cid, std::shared_ptr<ViewerSink> sink,
                               const std::string& viewerName) {
    std::lock_guard guard(lock_);
    const ViewerToken token = viewerTokens_.Add(cid);
    const bool fresh = watches_.count(cid) == 0;
    Watch& watch = watches_[cid];
    if (fresh) {
        watch.localOnline = local_.IsOnline(cid);
        watch.pictures = client_.Subscribe(Subject(cid, "picture"),
                                           [this](natsMsg* message) { OnPictureMessage(message); });
        watch.state = client_.Subscribe(Subject(cid, "state"),
                                        [this](natsMsg* message) { OnState(message); });
        watch.bridge = std::make_shared<Bridge>(io_, *this, cid);
        // The LocalHub serves the camera whenever it is connected to this node.
        watch.local = ViewerSubscription(local_, local_.Subscribe(cid, watch.bridge, viewerName));
    }
    HubViewer& viewer = watch.viewers[token];
    viewer.sink = std::move(sink);
    viewer.name = viewerName;
    viewer.sink->OnCameraOnline(cid, Online(watch));
    StartWithHeld(viewer, watch.held);
    if (fresh && !watch.localOnline) {
        SendDemand(cid, 1, true);
    }
    return token;
}

void NatsHub::Unsubscribe(ViewerToken token) {
    Doomed doomed;
    ViewerSubscription leaving;
    {
        std::lock_guard guard(lock_);
        const std::optional<int32_t> watched = viewerTokens_.Remove(token);
        if (!watched) {
            return;
        }
        const int32_t cid = *watched;
        auto found = watches_.find(cid);
        if (found == watches_.end()) {
            return;
        }
        Watch& watch = found->second;
        watch.viewers.erase(token);
        if (!watch.viewers.empty()) {
            return;
        }
        if (!watch.localOnline) {
            SendDemand(cid, 0, false);
        }
        doomed.push_back(std::move(watch.pictures));
        doomed.push_back(std::move(watch.state));
        leaving = std::move(watch.local);
        watches_.erase(found);
    }
    doomed.clear();
}

bool NatsHub::IsOnline(int32_t cid) const {
    if (local_.IsOnline(cid)) {
        return true;
    }
    {
        std::lock_guard guard(lock_);
        auto found = watches_.find(cid);
        if (found != watches_.end()) {
            return found->second.remoteOnline;
        }
    }
    RecordText probe;
    probe.Set("node", node_).Set("probe", 1);
    const NatsMessage answer =
        client_.Request(Subject(cid, "demand"), probe.Text(), settings_.requestTimeoutMs);
    return answer && RecordText::Parse(MessageText(answer.get())).Number("online").value_or(0) == 1;
}

bool NatsHub::OrderShutdown(int32_t cid) {
    if (local_.OrderShutdown(cid)) {
        return true;
    }
    RecordText order;
    order.Set("order", "shutdown").Set("node", node_);
    const NatsMessage answer =
        client_.Request(Subject(cid, "control"), order.Text(), settings_.requestTimeoutMs);
    return answer && RecordText::Parse(MessageText(answer.get())).Number("sent").value_or(0) == 1;
}

size_t NatsHub::OfferedCount() const {
    std::lock_guard guard(lock_);
    size_t count = 0;
    for (const auto& [cid, offer] : offers_) {
        count += offer.leases.empty() ? 0 : 1;
    }
    return count;
}

size_t NatsHub::WatchedRemotelyCount() const {
    std::lock_guard guard(lock_);
    size_t count = 0;
    for (const auto& [cid, watch] : watches_) {
        count += watch.remoteOnline ? 1 : 0;
    }
    return count;
}

// ---- time and the connection -----------------------------------------------------------

// With the lock held: the timer is also cancelled by Stop on another thread.
void NatsHub::ArmTick() {
    tick_.expires_after(std::chrono::milliseconds(settings_.leaseRenewMs));
    tick_.async_wait([this](const boost::system::error_code& error) {
        std::lock_guard guard(lock_);
        if (!error && !stopped_) {
            Tick();
            ArmTick();
        }
    });
}

// With the lock held.
void NatsHub::Tick() {
    const auto now = SteadyClock::now();
    for (auto& [cid, offer] : offers_) {
        for (auto lease = offer.leases.begin(); lease != offer.leases.end();) {
            if (lease->second <= now) {
                Log(LogLevel::Info, kArea, "CID %d: the lease of node %s ended unrenewed", cid,
                    Printable(lease->first).c_str());
                lease = offer.leases.erase(lease);
            } else {
                ++lease;
            }
        }
        if (offer.leases.empty() && offer.publisher) {
            EndPublishing(offer);
        }
    }
    if (!client_.Connected()) {
        return;
    }
    for (auto& [cid, watch] : watches_) {
        if (!watch.localOnline) {
            SendDemand(cid, static_cast<int>(watch.viewers.size()), !watch.streamStarted);
        }
    }
}

void NatsHub::OnConnectionChange(bool connected) {
    std::vector<int32_t> held;
    {
        std::lock_guard guard(lock_);
        if (stopped_) {
            return;
        }
        if (!connected) {
            // Cameras of other nodes cannot be reached; this node's own ones are served on.
            for (auto& [cid, watch] : watches_) {
                if (!watch.localOnline) {
                    SetRemote(cid, watch, false, std::string(), 0);
                }
            }
            return;
        }
        // Back: this node's cameras are announced again and the demand renewed.
        for (auto& [cid, offer] : offers_) {
            if (!local_.IsOnline(cid)) {
                continue;
            }
            RecordText taken;
            taken.Set("order", "taken").Set("node", node_);
            client_.Publish(Subject(cid, "control"), taken.Text());
            Announce(cid, true, offer.sinceMs);
            held.push_back(cid);
        }
        for (auto& [cid, watch] : watches_) {
            if (!watch.localOnline) {
                SendDemand(cid, static_cast<int>(watch.viewers.size()), true);
            }
        }
    }
    if (onlineChanged_) {
        for (int32_t cid : held) {
            onlineChanged_(cid, true);
        }
    }
}
