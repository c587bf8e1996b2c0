// The open camera connections of a server: counted against the descriptor limit, and all
// closed when the server stops.
#pragma once

#include <string>

#include "common/open_connections.h"

class CameraLink;

class ConnectionSet : public OpenConnections<CameraLink> {
  public:
    void CloseAll(const std::string& why);
};
