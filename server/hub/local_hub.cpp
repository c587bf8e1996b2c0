/*
 * Connects cameras with their viewers inside one process, through one channel per CID. A stream is
 * asked for once both a camera and a viewer are there, by Subscribe or CameraArrived, whichever
 * comes second; PictureArrived then holds and forwards its pictures, and Unsubscribe ends it with
 * the last viewer. The calls from outside and the timer handler take lock_, and the helpers they
 * use expect it to be held. The socketID ties pictures, timeouts and timers to one stream, so
 * those of an earlier stream are ignored.
 */
#include "hub/local_hub.h"

#include <exception>
#include <limits>

#include "common/log_text.h"

namespace {

// The camera shows this name in its diagnostics: printable characters only, and room for the
// terminating zero of its 20-byte field.
std::string CameraSideName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (out.size() == 19) {
            break;
        }
        // Bytes outside printable ASCII are dropped, not replaced: "Zoë" in UTF-8 becomes "Zo".
        // They do not count towards the 19, and a name with nothing left becomes "viewer".
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        }
    }
    return out.empty() ? std::string("viewer") : out;
}

}  // namespace

LocalHub::LocalHub(boost::asio::io_context& io, LocalHubSettings settings)
    : io_(io), settings_(settings) {}

LocalHub::~LocalHub() {
    // Cancelling throws only for a broken lock or timer; a destructor must not pass it on.
    try {
        std::lock_guard guard(lock_);
        for (auto& [cid, channel] : channels_) {
            if (channel.keepAlive) {
                channel.keepAlive->cancel();
            }
        }
    } catch (const std::exception& error) {
        Log(LogLevel::Error, "hub", "the keep-alive timers did not stop cleanly: %s", error.what());
    }
}

void LocalHub::AskForStream(int32_t cid, Channel& channel, const std::string& from) {
    channel.socketID = nextSocketID_;
    // Wraps from the largest int32_t to 1: adding to it would overflow, and 0 means that no stream
    // is asked for.
    nextSocketID_ = nextSocketID_ == std::numeric_limits<int32_t>::max() ? 1 : nextSocketID_ + 1;
    channel.held.Clear();
    // Every StartStream makes the camera open a new encoder: its first picture is a keyframe.
    RestartViewers(channel.viewers);
    Log(LogLevel::Info, settings_.area, "CID %d: %s (socketID %d) for %zu viewer(s)", cid,
        settings_.startName, channel.socketID, channel.viewers.size());
    channel.link->SendStartStream(channel.socketID, CameraSideName(from));
    ArmKeepAlive(cid, channel);
}

// Only the hub's own state changes here; telling the camera to stop is up to the caller. With
// socketID at 0, pictures still on their way no longer match and are dropped.
void LocalHub::EndStream(Channel& channel) {
    channel.socketID = 0;
    channel.held.Clear();
    if (channel.keepAlive) {
        channel.keepAlive->cancel();
    }
}

void LocalHub::ArmKeepAlive(int32_t cid, Channel& channel) {
    if (settings_.playerKeepAliveMs <= 0) {
        return;
    }
    if (!channel.keepAlive) {
        channel.keepAlive = std::make_unique<boost::asio::steady_timer>(io_);
    }
    // The handler keeps the socketID by value. Cancelling cannot recall a handler that is already
    // queued to run without an error, so OnKeepAliveDue compares this number with the channel's
    // current one.
    const int32_t socketID = channel.socketID;
    // Setting a new expiry also cancels a wait still pending on this timer, so a channel has one
    // keep-alive cycle at a time.
    channel.keepAlive->expires_after(std::chrono::milliseconds(settings_.playerKeepAliveMs));
    channel.keepAlive->async_wait([this, cid, socketID](const boost::system::error_code& error) {
        if (!error) {
            OnKeepAliveDue(cid, socketID);
        }
    });
}

void LocalHub::OnKeepAliveDue(int32_t cid, int32_t socketID) {
    std::lock_guard guard(lock_);
    auto found = channels_.find(cid);
    // socketIDs are never reused soon, so a timer of an ended stream finds nothing to do.
    if (found == channels_.end() || found->second.socketID != socketID || !found->second.link) {
        return;
    }
    found->second.link->SendPlayerKeepAlive();
    // The wait fires once, so each keep-alive arms the next; the cycle ends when the check above
    // fails.
    ArmKeepAlive(cid, found->second);
}

// Removes a channel that has neither camera nor viewers. References to the channel are invalid
// afterwards, so callers do this last.
void LocalHub::EraseIfUnused(int32_t cid) {
    auto found = channels_.find(cid);
    if (found != channels_.end() && !found->second.link && found->second.viewers.empty()) {
        channels_.erase(found);
    }
}

void LocalHub::CameraArrived(int32_t cid, std::shared_ptr<CameraLink> link) {
    std::lock_guard guard(lock_);
    Channel& channel = channels_[cid];
    // The same link arriving again is not closed, but its stream is still started afresh below.
    if (channel.link && channel.link != link) {
        Log(LogLevel::Warning, settings_.area,
            "CID %d: a login from %s replaces the connection from %s", cid, link->Peer().c_str(),
            channel.link->Peer().c_str());
        channel.link->Close("its CID logged in on another connection");
    }
    EndStream(channel);
    channel.link = std::move(link);
    // Sinks and links are called with lock_ held, and the mutex is not recursive: they must not
    // call back into the hub on the same thread.
    for (auto& [token, viewer] : channel.viewers) {
        viewer.sink->OnCameraOnline(cid, true);
    }
    if (!channel.viewers.empty()) {
        // Viewers are ordered by token and tokens count up, so the name sent is that of the viewer
        // subscribed longest.
        AskForStream(cid, channel, channel.viewers.begin()->second.name);
    }
}

void LocalHub::CameraLeft(int32_t cid, const CameraLink* link) {
    std::lock_guard guard(lock_);
    auto found = channels_.find(cid);
    // After a newer login has replaced the link, the old connection's leaving arrives with another
    // pointer and must not take the new one offline.
    if (found == channels_.end() || found->second.link.get() != link) {
        return;
    }
    Channel& channel = found->second;
    EndStream(channel);
    channel.link.reset();
    for (auto& [token, viewer] : channel.viewers) {
        viewer.sink->OnCameraOnline(cid, false);
    }
    EraseIfUnused(cid);
}

void LocalHub::PictureArrived(int32_t cid, int32_t socketID, Picture picture) {
    std::lock_guard guard(lock_);
    auto found = channels_.find(cid);
    // A channel without a stream has socketID 0, so a picture carrying 0 would match it; hence the
    // separate test.
    if (found == channels_.end() || socketID == 0 || found->second.socketID != socketID) {
        return;
    }
    Channel& channel = found->second;
    picture.cid = cid;
    channel.held.Keep(picture, picture.keyframe, PictureBytes(picture), settings_.heldLimitBytes);
    SendToStartedViewers(channel.viewers, picture);
}

void LocalHub::PlayerTimedOut(int32_t cid, int32_t socketID) {
    std::lock_guard guard(lock_);
    auto found = channels_.find(cid);
    if (found == channels_.end() || found->second.socketID != socketID || socketID == 0) {
        return;
    }
    Channel& channel = found->second;
    // Clears the old socketID first, so a second timeout report for the same stream is ignored and
    // does not start yet another one.
    EndStream(channel);
    if (channel.link && !channel.viewers.empty()) {
        Log(LogLevel::Info, settings_.area,
            "CID %d: the camera stopped the stream (PlayerTimeout); asking again", cid);
        AskForStream(cid, channel, channel.viewers.begin()->second.name);
    }
}

ViewerToken LocalHub::Subscribe(int32_t cid, std::shared_ptr<ViewerSink> sink,
                                const std::string& viewerName) {
    std::lock_guard guard(lock_);
    const ViewerToken token = viewerTokens_.Add(cid);
    Channel& channel = channels_[cid];
    HubViewer& viewer = channel.viewers[token];
    viewer.sink = std::move(sink);
    viewer.name = viewerName;
    // The sink learns whether the camera is online before it can receive a picture.
    viewer.sink->OnCameraOnline(cid, channel.link != nullptr);
    Log(LogLevel::Info, settings_.area, "CID %d: viewer %s arrived (%zu watching)", cid,
        Printable(viewerName).c_str(), channel.viewers.size());
    if (!channel.link) {
        return token;
    }
    // The first viewer starts the stream. Later ones share it: they begin with the held pictures,
    // or, when nothing is held, the camera is asked for a keyframe so that they need not wait for
    // its next regular one.
    if (channel.socketID == 0) {
        AskForStream(cid, channel, viewerName);
    } else if (channel.held.Empty()) {
        channel.link->RequestKeyframe();
    } else {
        StartWithHeld(viewer, channel.held);
    }
    return token;
}

void LocalHub::Unsubscribe(ViewerToken token) {
    std::lock_guard guard(lock_);
    const std::optional<int32_t> watched = viewerTokens_.Remove(token);
    if (!watched) {
        return;
    }
    const int32_t cid = *watched;
    auto found = channels_.find(cid);
    if (found == channels_.end()) {
        return;
    }
    Channel& channel = found->second;
    auto viewer = channel.viewers.find(token);
    if (viewer == channel.viewers.end()) {
        return;
    }
    // Copied because erasing the viewer destroys its name, which the log and the stop message
    // still need.
    const std::string name = viewer->second.name;
    channel.viewers.erase(viewer);
    Log(LogLevel::Info, settings_.area, "CID %d: viewer %s left (%zu watching)", cid,
        Printable(name).c_str(), channel.viewers.size());
    // Only the last viewer to leave stops the stream; while others watch, it goes on unchanged.
    if (channel.viewers.empty() && channel.socketID != 0) {
        if (channel.link) {
            channel.link->SendStopStream(CameraSideName(name));
        }
        EndStream(channel);
    }
    EraseIfUnused(cid);
}

bool LocalHub::IsOnline(int32_t cid) const {
    std::lock_guard guard(lock_);
    auto found = channels_.find(cid);
    return found != channels_.end() && found->second.link != nullptr;
}

bool LocalHub::OrderShutdown(int32_t cid) {
    std::lock_guard guard(lock_);
    auto found = channels_.find(cid);
    if (found == channels_.end() || !found->second.link) {
        return false;
    }
    found->second.link->SendRemoteShutdown();
    return true;
}

bool LocalHub::CloseCamera(int32_t cid, const std::string& why) {
    std::lock_guard guard(lock_);
    auto found = channels_.find(cid);
    if (found == channels_.end() || !found->second.link) {
        return false;
    }
    // The link stays in the channel, so IsOnline still answers true until CameraLeft removes it.
    found->second.link->Close(why);
    return true;
}

size_t LocalHub::OnlineCount() const {
    std::lock_guard guard(lock_);
    size_t count = 0;
    for (const auto& [cid, channel] : channels_) {
        count += channel.link ? 1 : 0;
    }
    return count;
}

void LocalHub::CloseAll(const std::string& why) {
    std::lock_guard guard(lock_);
    for (auto& [cid, channel] : channels_) {
        // With the stream ended first, pictures that still arrive while the connections close are
        // dropped. Channels and viewers stay in the map.
        EndStream(channel);
        if (channel.link) {
            channel.link->Close(why);
        }
    }
}
