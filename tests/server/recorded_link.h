// A camera connection for hub tests: records what the hub asks of the camera.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hub/camera_link.h"
#include "protocol/relay_records.h"

// The records and the close reason sit behind lock_, so calls may come from another thread while a
// test reads. peer has no lock: set it before the link is shared.
class RecordedLink : public CameraLink {
  public:
    struct Sent {
        RelayMessageType type;
        // Stays 0 in records other than StartStream, the one call that carries a socket id.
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
    void RequestKeyframe() override { Add({RelayMessageType::HdKeyframe, 0, {}}); }
    // A second call overwrites the first reason, and closing adds no record to sent_.
    void Close(const std::string& why) override {
        std::lock_guard guard(lock_);
        closedBecause_ = why;
    }
    std::string Peer() const override { return peer; }

    // Hands out a copy, so Count() and LastSocketID() walk it without holding lock_; a record
    // added meanwhile is not seen.
    std::vector<Sent> Records() const {
        std::lock_guard guard(lock_);
        return sent_;
    }
    size_t Count(RelayMessageType type) const {
        size_t count = 0;
        for (const Sent& record : Records()) {
            count += record.type == type ? 1 : 0;
        }
        return count;
    }
    // Walks to the end so that the newest StartStream wins: after StartStream 5, StopStream,
    // StartStream 7 it gives 7. Without a StartStream it gives 0.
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
        std::lock_guard guard(lock_);
        return closedBecause_;
    }

    std::string peer = "192.0.2.1:5000";

  private:
    void Add(Sent record) {
        std::lock_guard guard(lock_);
        sent_.push_back(std::move(record));
    }
    mutable std::mutex lock_;
    std::vector<Sent> sent_;
    std::string closedBecause_;
};
