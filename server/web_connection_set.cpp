/*
 * Keeps weak pointers under a mutex, so connections can be counted and closed together without
 * being kept alive. The raw address as key lets one be removed even after its weak pointer has
 * expired.
 */
#include "web_connection_set.h"

#include <vector>

void WebConnectionSet::Add(const std::shared_ptr<WebConnection>& connection) {
    std::lock_guard guard(lock);
    connections[connection.get()] = connection;
}

void WebConnectionSet::Remove(const WebConnection* connection) {
    std::lock_guard guard(lock);
    connections.erase(connection);
}

size_t WebConnectionSet::Count() const {
    std::lock_guard guard(lock);
    return connections.size();
}

void WebConnectionSet::CloseAll() {
    // Filled under the lock but closed and released after it: a Remove called from either would
    // otherwise deadlock on the same mutex.
    std::vector<std::shared_ptr<WebConnection>> open;
    {
        std::lock_guard guard(lock);
        for (auto& [key, weak] : connections) {
            if (auto connection = weak.lock()) {
                open.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : open) {
        connection->Close();
    }
}
