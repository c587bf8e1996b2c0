// The open connections of one kind: counted against a limit, and closed all together when the
// server stops. Held weakly: a connection that ended and was not removed yet closes nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

template <typename Connection>
class OpenConnections {
  public:
    void Add(const std::shared_ptr<Connection>& connection) {
        std::lock_guard guard(lock_);
        connections_[connection.get()] = connection;
    }
    void Remove(const Connection* connection) {
        std::lock_guard guard(lock_);
        connections_.erase(connection);
    }
    size_t Count() const {
        std::lock_guard guard(lock_);
        return connections_.size();
    }

  protected:
    // The connections still alive, to be closed outside the lock.
    std::vector<std::shared_ptr<Connection>> Alive() const {
        std::vector<std::shared_ptr<Connection>> alive;
        std::lock_guard guard(lock_);
        for (const auto& [key, weak] : connections_) {
            if (auto connection = weak.lock()) {
                alive.push_back(std::move(connection));
            }
        }
        return alive;
    }

  private:
    mutable std::mutex lock_;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
};
