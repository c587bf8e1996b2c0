// A connection of the preview's own to the X server: the capture thread hands its pictures to
// the server on it, so it never waits for the lock of the toolkit's connection, which the UI
// thread may hold while the server is slow.
#pragma once

#include <memory>

struct xcb_connection_t;

class X11Connection {
  public:
    // Connects to the display the toolkit uses (DISPLAY) and makes sure that what the
    // toolkit's connection sent before (its windows) is done; null when that fails.
    static std::unique_ptr<X11Connection> OpenBeside(xcb_connection_t* toolkit);
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;
    ~X11Connection();

    xcb_connection_t* Get() const { return connection_; }
    bool Broken() const;
    // Frees the events already read with replies (errors of requests that have none, such as
    // a picture freed after its window went) without reading from the server.
    void DropQueuedEvents();

  private:
    explicit X11Connection(xcb_connection_t* connection) : connection_(connection) {}

    xcb_connection_t* connection_;
};
