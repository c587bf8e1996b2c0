/*
 * Passes the pictures of one camera to its viewers: each viewer's started flag holds pictures back
 * until a keyframe arrives, or until StartWithHeld replays the held ones, oldest first, beginning
 * with their keyframe.
 */
#include "hub/hub_viewers.h"

void SendToStartedViewers(HubViewers& viewers, const Picture& picture) {
    for (auto& [token, viewer] : viewers) {
        viewer.started = viewer.started || picture.keyframe;
        if (viewer.started) {
            viewer.sink->OnPicture(picture);
        }
    }
}

void RestartViewers(HubViewers& viewers) {
    for (auto& [token, viewer] : viewers) {
        viewer.started = false;
    }
}

void StartWithHeld(HubViewer& viewer, const HeldPictures<Picture>& held) {
    if (held.Empty()) {
        return;
    }
    viewer.started = true;
    for (const Picture& picture : held.Items()) {
        viewer.sink->OnPicture(picture);
    }
}
