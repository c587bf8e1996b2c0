// The hub of relay nodes that share their cameras through NATS. Cameras and viewers of this
// node still meet in the node's LocalHub; NATS carries what crosses nodes:
//
//   ostavel.cam.<cid>.demand   a viewing node's lease on the camera's pictures (request/reply):
//                              renewed every leaseRenewMs while it has viewers, ended by a
//                              release, and void when not renewed within leaseMs (a node that
//                              died). The holding node answers whether the camera is online.
//                              While any lease holds, the holding node is one more viewer of
//                              its LocalHub, so the camera gets StartStream, PLAYERKEEPLIVE and
//                              StopStream for the sum of every node's viewers.
//   ostavel.cam.<cid>.picture  the camera's pictures while some other node watches
//                              (picture_message.h); a new viewing node asks for a replay of
//                              the held keyframe-based set on the same subject, so it arrives
//                              in order with the live pictures.
//   ostavel.cam.<cid>.state    the holding node says the camera came online or went away.
//   ostavel.cam.<cid>.control  orders for the holding node: a shutdown order (request/reply),
//                              and "taken" when the camera logged in at another node (the
//                              old connection is closed, as on one node).
//
// A node without NATS still serves its own cameras to its own viewers through the LocalHub.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster/nats_client.h"
#include "hub/hub.h"
#include "hub/hub_viewers.h"
#include "hub/local_hub.h"

struct NatsHubSettings {
    int leaseRenewMs = 5000;
    int leaseMs = 15000;
    // How long an order or an online question waits for the holding node.
    int requestTimeoutMs = 1000;
    size_t heldLimitBytes = size_t{512} * 1024;
    // The subjects' first two parts: the slow sequence's pictures, or HD frames (a second hub
    // over the node's HD LocalHub, "ostavel.hd").
    std::string subjectPrefix = "ostavel.cam";
};

class NatsHub : public Hub {
  public:
    // Told after a camera came online at this node or left it (outside every lock).
    using OnlineListener = std::function<void(int32_t cid, bool online)>;
    NatsHub(boost::asio::io_context& io, LocalHub& local, NatsClient& client,
            NatsHubSettings settings, OnlineListener onlineChanged = {});
    ~NatsHub() override;
    NatsHub(const NatsHub&) = delete;
    NatsHub& operator=(const NatsHub&) = delete;

    void Start();
    // Releases every lease, ends every subscription and the timer. Idempotent.
    void Stop();

    void CameraArrived(int32_t cid, std::shared_ptr<CameraLink> link) override;
    void CameraLeft(int32_t cid, const CameraLink* link) override;
    void PictureArrived(int32_t cid, int32_t socketID, Picture picture) override;
    void PlayerTimedOut(int32_t cid, int32_t socketID) override;

    ViewerToken Subscribe(int32_t cid, std::shared_ptr<ViewerSink> sink,
                          const std::string& viewerName) override;
    void Unsubscribe(ViewerToken token) override;
    bool IsOnline(int32_t cid) const override;
    bool OrderShutdown(int32_t cid) override;

    // Cameras held by this node with a lease of another node now (tests, metrics).
    size_t OfferedCount() const;
    // Cameras this node watches at other nodes now.
    size_t WatchedRemotelyCount() const;

    class Publisher;
    class Bridge;

  private:
    // A camera this node's viewers watch, wherever it is connected.
    struct Watch {
        HubViewers viewers;
        std::shared_ptr<Bridge> bridge;
        ViewerSubscription local;
        NatsSubscription pictures;
        NatsSubscription state;
        bool localOnline = false;
        bool remoteOnline = false;
        std::string holder;         // the node that said it holds the camera
        int64_t holderSinceMs = 0;  // since when; a node's older claim is out of date
        uint64_t stream = 0;
        // Streams of nodes the camera has left: what still comes of them is dropped.
        std::vector<uint64_t> retired;
        uint64_t lastSequence = 0;
        bool streamStarted = false;
        HeldPictures<Picture> held;
    };
    // A camera connected to this node, as other nodes see it.
    struct Offer {
        int64_t sinceMs = 0;
        // Another node said the camera logged in there: no more answers from this one.
        bool superseded = false;
        NatsSubscription demand;
        NatsSubscription control;
        std::map<std::string, std::chrono::steady_clock::time_point> leases;
        std::shared_ptr<Publisher> publisher;
        ViewerSubscription publishing;
    };
    using Doomed = std::vector<NatsSubscription>;

    std::string Subject(int32_t cid, const char* what) const;
    bool Online(const Watch& watch) const { return watch.localOnline || watch.remoteOnline; }
    void Deliver(int32_t cid, Watch& watch, const Picture& picture);
    // retire: the stream's source is gone for good (the camera moved).
    void ResetStream(Watch& watch, bool retire = false);
    void SetRemote(int32_t cid, Watch& watch, bool online, const std::string& holder,
                   int64_t sinceMs);
    void TellOnline(int32_t cid, Watch& watch, bool wasOnline);
    void SendDemand(int32_t cid, int viewers, bool replay);
    void Announce(int32_t cid, bool online, int64_t sinceMs);
    void OfferCamera(int32_t cid, Offer& offer);
    void EndPublishing(Offer& offer);

    void OnDemand(natsMsg* message);
    void OnControl(natsMsg* message);
    void OnPictureMessage(natsMsg* message);
    void OnState(natsMsg* message);
    void OnReply(natsMsg* message);
    void OnConnectionChange(bool connected);
    void FromBridge(int32_t cid, const Bridge* bridge, const Picture* picture, bool online);
    void ArmTick();
    void Tick();

    boost::asio::io_context& io_;
    LocalHub& local_;
    NatsClient& client_;
    const NatsHubSettings settings_;
    OnlineListener onlineChanged_;
    const std::string node_;
    const std::string replyPrefix_;

    mutable std::mutex lock_;
    std::unordered_map<int32_t, Watch> watches_;
    std::unordered_map<int32_t, Offer> offers_;
    ViewerTokens viewerTokens_;
    NatsSubscription replies_;
    boost::asio::steady_timer tick_;
    bool stopped_ = false;
};

// The CID in a subject ostavel.cam.<cid>.<what> (or the last part of a reply subject); 0 when
// it holds none.
int32_t CidOfSubject(std::string_view subject, size_t part);
