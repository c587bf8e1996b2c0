#include "relay/relay_link.h"

#include <utility>

RelayLink::RelayLink(std::string host, int port, RelayTimings timings,
                     VideoEncoderFactory encoderFactory, FrameSlot& frameSlot)
    : session(std::move(host), port, timings, std::move(encoderFactory), frameSlot) {}

RelayLink::~RelayLink() {
    Stop();
}

bool RelayLink::Start(const std::string& configuredCid, const std::string& password,
                      RelayEventCallback eventCallback, void* eventContext) {
    if (started) {
        return false;
    }
    started = true;
    receiveThread = std::thread([this, configuredCid, password, eventCallback, eventContext] {
        session.RunRelayReceiver(configuredCid, password, eventCallback, eventContext);
    });
    sendThread = std::thread([this] { session.RunRelaySender(); });
    return true;
}

void RelayLink::Stop() {
    if (!started) {
        return;
    }
    // The Logout goes out while the receiving thread still runs. Also after a refused
    // version: that connection stays open and carries keep-alives until now.
    session.RelayLogout();
    session.RequestStop();
    for (std::thread* thread : {&receiveThread, &sendThread}) {
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) {
            thread->join();
        }
    }
}
