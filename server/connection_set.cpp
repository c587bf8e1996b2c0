/*
 * Keeps weak references to connections, keyed by their address, so the set never keeps one alive.
 * An ended connection still counts until Remove is called.
 */
#include "connection_set.h"

#include <vector>

#include "camera_link.h"

void ConnectionSet::Add(const std::shared_ptr<CameraLink>& connection) {
    std::lock_guard guard(lock);
    connections[connection.get()] = connection;
}

void ConnectionSet::Remove(const CameraLink* connection) {
    std::lock_guard guard(lock);
    connections.erase(connection);
}

size_t ConnectionSet::Count() const {
    std::lock_guard guard(lock);
    return connections.size();
}

void ConnectionSet::CloseAll(const std::string& why) {
    std::vector<std::shared_ptr<CameraLink>> open;
    {
        // The lock covers only the collecting. Close runs after it, so a connection that calls
        // Remove in response can't deadlock.
        std::lock_guard guard(lock);
        for (auto& [pointer, weak] : connections) {
            if (auto connection = weak.lock()) {
                open.push_back(std::move(connection));
            }
        }
    }
    for (auto& connection : open) {
        connection->Close(why);
    }
}
