// The open browser connections (HTTP and live sockets): counted against the connection cap,
// and all closed when the server stops.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

class WebConnection {
  public:
    virtual ~WebConnection() = default;
    // Ends the connection on its own strand; may be called from any thread, twice.
    virtual void Close() = 0;
};

class WebConnectionSet {
  public:
    void Add(const std::shared_ptr<WebConnection>& connection);
    void Remove(const WebConnection* connection);
    size_t Count() const;
    void CloseAll();

  private:
    mutable std::mutex lock;
    std::unordered_map<const WebConnection*, std::weak_ptr<WebConnection>> connections;
};
