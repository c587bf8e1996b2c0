/*
 * Passes a shutdown order to the hub and turns its yes or no into a result; Sent means the order
 * went to the camera's link, not that the computer has shut down.
 */
#include "hub/remote_shutdown.h"

#include "common/log_text.h"

ShutdownOrderResult OrderRemoteShutdown(HubViewerSide& hub, int32_t cid,
                                        const std::string& requestedBy) {
    if (!hub.OrderShutdown(cid)) {
        Log(LogLevel::Warning, "shutdown",
            "CID %d: shutdown asked by %s, but the camera is not online", cid,
            Printable(requestedBy).c_str());
        return ShutdownOrderResult::NotOnline;
    }
    Log(LogLevel::Warning, "shutdown", "CID %d: RemoteShutdown sent, asked by %s", cid,
        Printable(requestedBy).c_str());
    return ShutdownOrderResult::Sent;
}
