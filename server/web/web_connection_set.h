// The open browser connections (HTTP and live sockets): counted against the connection cap,
// and all closed when the server stops.
#pragma once

#include "common/open_connections.h"

class WebConnection {
  public:
    virtual ~WebConnection() = default;
    // Ends the connection on its own strand; may be called from any thread, twice.
    virtual void Close() = 0;
};

class WebConnectionSet : public OpenConnections<WebConnection> {
  public:
    void CloseAll();
};
