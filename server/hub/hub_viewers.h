// What a hub (LocalHub, NatsHub) keeps of the viewers of one camera: who they are, whether each
// has had a keyframe to start from, and the pictures held for viewers that come late.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/hub.h"

// The pictures from the last keyframe on, within a byte limit; past it nothing is held until the
// next keyframe, and a late viewer waits for that one.
template <typename Item>
class HeldPictures {
  public:
    // A keyframe starts the set anew; any other picture joins a set that has begun.
    void Keep(const Item& item, bool keyframe, size_t bytes, size_t limitBytes) {
        if (keyframe) {
            Clear();
        }
        if (!keyframe && items_.empty()) {
            return;
        }
        if (heldBytes_ + bytes > limitBytes) {
            Clear();
            return;
        }
        items_.push_back(item);
        heldBytes_ += bytes;
    }
    void Clear() {
        items_.clear();
        heldBytes_ = 0;
    }
    bool Empty() const { return items_.empty(); }
    const std::vector<Item>& Items() const { return items_; }

  private:
    std::vector<Item> items_;
    size_t heldBytes_ = 0;
};

inline size_t PictureBytes(const Picture& picture) {
    return picture.accessUnit ? picture.accessUnit->size() : 0;
}

struct HubViewer {
    std::shared_ptr<ViewerSink> sink;
    std::string name;
    bool started = false;  // has had a keyframe to start from
};
using HubViewers = std::map<ViewerToken, HubViewer>;

// The tokens a hub has handed its viewers, and the camera each watches.
class ViewerTokens {
  public:
    ViewerToken Add(int32_t cid) {
        const ViewerToken token = next_++;
        cameras_[token] = cid;
        return token;
    }
    // The camera the viewer watched; nothing for a token not (or no longer) handed out.
    std::optional<int32_t> Remove(ViewerToken token) {
        auto found = cameras_.find(token);
        if (found == cameras_.end()) {
            return std::nullopt;
        }
        const int32_t cid = found->second;
        cameras_.erase(found);
        return cid;
    }
    void Clear() { cameras_.clear(); }

  private:
    std::unordered_map<ViewerToken, int32_t> cameras_;
    ViewerToken next_ = 1;
};

// The picture to every viewer that has had a keyframe to start from, this one included.
void SendToStartedViewers(HubViewers& viewers, const Picture& picture);
// A new stream: every viewer waits for its first keyframe.
void RestartViewers(HubViewers& viewers);
// A viewer that comes while pictures are held starts with them at once.
void StartWithHeld(HubViewer& viewer, const HeldPictures<Picture>& held);
