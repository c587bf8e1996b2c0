/*
 * Asks each connection that Alive() returns to close, all with one reason.
 */
#include "camera/connection_set.h"

#include "hub/camera_link.h"

void ConnectionSet::CloseAll(const std::string& why) {
    for (const auto& connection : Alive()) {
        connection->Close(why);
    }
}
