#include "ui/app/x11_connection.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// Waits until the server has done every request sent on connection so far.
bool Sync(xcb_connection_t* connection) {
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    std::free(reply);
    return reply != nullptr;
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::OpenBeside(xcb_connection_t* toolkit) {
    if (toolkit == nullptr || xcb_connection_has_error(toolkit) != 0) {
        return nullptr;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    std::unique_ptr<X11Connection> opened(new X11Connection(connection));
    // A window the toolkit has just made may still be on its way to the server.
    if (opened->Broken() || !Sync(toolkit)) {
        return nullptr;
    }
    return opened;
}

X11Connection::~X11Connection() {
    // xcb_connect never returns null: even a failed connection is freed this way.
    xcb_disconnect(connection_);
}

bool X11Connection::Broken() const {
    return xcb_connection_has_error(connection_) != 0;
}

void X11Connection::DropQueuedEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
        std::free(event);
    }
}
