// The hub for one process: cameras and viewers of this relay meet here.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "hub/hub.h"
#include "hub/hub_viewers.h"

struct LocalHubSettings {
    // PLAYERKEEPLIVE while anyone watches: the camera stops after a minute without one. 0: none
    // (the HD connection keeps itself alive).
    int playerKeepAliveMs = 30000;
    // The pictures held for late viewers (the last keyframe and what followed it) are dropped
    // beyond this; a late viewer then waits for the next keyframe.
    size_t heldLimitBytes = size_t{512} * 1024;
    // What the log calls this hub and its start of a stream: the slow sequence's, or HD's.
    const char* area = "hub";
    const char* startName = "StartStream";
};

class LocalHub : public Hub {
  public:
    LocalHub(boost::asio::io_context& io, LocalHubSettings settings);
    ~LocalHub() override;
    LocalHub(const LocalHub&) = delete;
    LocalHub& operator=(const LocalHub&) = delete;

    void CameraArrived(int32_t cid, std::shared_ptr<CameraLink> link) override;
    void CameraLeft(int32_t cid, const CameraLink* link) override;
    void PictureArrived(int32_t cid, int32_t socketID, Picture picture) override;
    void PlayerTimedOut(int32_t cid, int32_t socketID) override;

    ViewerToken Subscribe(int32_t cid, std::shared_ptr<ViewerSink> sink,
                          const std::string& viewerName) override;
    void Unsubscribe(ViewerToken token) override;
    bool IsOnline(int32_t cid) const override;
    bool OrderShutdown(int32_t cid) override;

    size_t OnlineCount() const;
    // Closes the camera's connection (it logged in elsewhere); false when it is not here.
    bool CloseCamera(int32_t cid, const std::string& why);
    // Every connection of every camera closed (the server stops).
    void CloseAll(const std::string& why);

  private:
    struct Channel {
        std::shared_ptr<CameraLink> link;  // none while the camera is offline
        HubViewers viewers;
        int32_t socketID = 0;  // the stream asked for; 0: none
        HeldPictures<Picture> held;
        std::unique_ptr<boost::asio::steady_timer> keepAlive;
    };

    void AskForStream(int32_t cid, Channel& channel, const std::string& from);
    void EndStream(Channel& channel);
    void ArmKeepAlive(int32_t cid, Channel& channel);
    void OnKeepAliveDue(int32_t cid, int32_t socketID);
    void EraseIfUnused(int32_t cid);

    boost::asio::io_context& io_;
    const LocalHubSettings settings_;

    mutable std::mutex lock_;
    std::unordered_map<int32_t, Channel> channels_;
    ViewerTokens viewerTokens_;
    int32_t nextSocketID_ = 1;
};
