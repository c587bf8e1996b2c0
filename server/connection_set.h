// The open camera connections of a server: counted against the descriptor limit, and all
// closed when the server stops.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class CameraLink;

class ConnectionSet {
  public:
    void Add(const std::shared_ptr<CameraLink>& connection);
    void Remove(const CameraLink* connection);
    size_t Count() const;
    void CloseAll(const std::string& why);

  private:
    mutable std::mutex lock;
    std::unordered_map<const CameraLink*, std::weak_ptr<CameraLink>> connections;
};
