#include "link/relay_link.h"

#include <utility>

RelayLink::RelayLink(std::string host, int port, RelayTimings timings,
                     VideoEncoderFactory encoderFactory, FrameSlot& slot,
                     const RelayTransportSettings& transport)
    : session_(std::move(host), port, timings, std::move(encoderFactory), slot, transport) {}

RelayLink::~RelayLink() {
    Stop();
}

bool RelayLink::Start(const std::string& configuredCid, const std::string& password,
                      RelayEventSink* events) {
    if (started_) {
        return false;
    }
    started_ = true;
    receiveThread_ = std::thread([this, configuredCid, password, events] {
        session_.RunRelayReceiver(configuredCid, password, events);
    });
    sendThread_ = std::thread([this] { session_.RunRelaySender(); });
    return true;
}

void RelayLink::Stop() {
    if (!started_) {
        return;
    }
    // The Logout goes out while the receiving thread still runs. Also after a refused
    // version: that connection stays open and carries keep-alives until now.
    session_.RelayLogout();
    session_.RequestStop();
    for (std::thread* thread : {&receiveThread_, &sendThread_}) {
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) {
            thread->join();
        }
    }
}
