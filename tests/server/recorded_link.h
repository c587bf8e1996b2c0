// A camera connection for hub tests: records what the hub asks of the camera.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hub/camera_link.h"
#include "protocol/relay_records.h"

class RecordedLink : public CameraLink {
  public:
    struct Sent {
        RelayMessageType type;
        int32_t socketID = 0;
        std::string from;
    };
    void SendStartStream(int32_t socketID, const std::string& from) override {
        Add({RelayMessageType::StartStream, socketID, from});
    }
    void SendStopStream(const std::string& from) override {
        Add({RelayMessageType::StopStream, 0, from});
    }
    void SendPlayerKeepAlive() override { Add({RelayMessageType::PlayerKeepAlive, 0, {}}); }
    void SendRemoteShutdown() override { Add({RelayMessageType::RemoteShutdown, 0, {}}); }
    void Close(const std::string& why) override {
        std::lock_guard guard(lock);
        closedBecause = why;
    }
    std::string Peer() const override { return peer; }

    std::vector<Sent> Records() const {
        std::lock_guard guard(lock);
        return sent;
    }
    size_t Count(RelayMessageType type) const {
        size_t count = 0;
        for (const Sent& record : Records()) {
            count += record.type == type ? 1 : 0;
        }
        return count;
    }
    int32_t LastSocketID() const {
        int32_t last = 0;
        for (const Sent& record : Records()) {
            if (record.type == RelayMessageType::StartStream) {
                last = record.socketID;
            }
        }
        return last;
    }
    std::string ClosedBecause() const {
        std::lock_guard guard(lock);
        return closedBecause;
    }

    std::string peer = "192.0.2.1:5000";

  private:
    void Add(Sent record) {
        std::lock_guard guard(lock);
        sent.push_back(std::move(record));
    }
    mutable std::mutex lock;
    std::vector<Sent> sent;
    std::string closedBecause;
};
