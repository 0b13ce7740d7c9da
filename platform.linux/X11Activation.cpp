// Written on xcb rather than Xlib: xcb hands each request's error back to its caller,
// where Xlib would report it through a process-wide handler shared with the GTK window.
#include "X11Activation.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

namespace Launcher::X11 {

namespace {

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct Free {
    void operator()(void* p) const { std::free(p); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;
template <class T>
using Reply = std::unique_ptr<T, Free>;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name);
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The 32-bit values of a window property of the given type; empty when it is absent.
Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    const auto cookie = xcb_get_property(c, 0, window, name, type, 0, 1 << 16);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (reply && (reply->format != 32 || reply->type != type)) reply.reset();
    return reply;
}

} // namespace

Activation activateWindowOf(int pid) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return Activation::NO_DISPLAY;
    int screenNumber = 0;
    Connection c(xcb_connect(display, &screenNumber));
    if (!c || xcb_connection_has_error(c.get())) return Activation::NO_DISPLAY;

    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return Activation::NO_DISPLAY;
    const xcb_window_t root = screens.data->root;

    const xcb_atom_t clientList = atom(c.get(), "_NET_CLIENT_LIST");
    const xcb_atom_t wmPid = atom(c.get(), "_NET_WM_PID");
    const xcb_atom_t activeWindow = atom(c.get(), "_NET_ACTIVE_WINDOW");
    if (clientList == XCB_ATOM_NONE || wmPid == XCB_ATOM_NONE || activeWindow == XCB_ATOM_NONE)
        return Activation::NOT_REGULAR; // no EWMH window manager: nothing is managed

    const auto clients = property(c.get(), root, clientList, XCB_ATOM_WINDOW);
    if (!clients) return Activation::NOT_REGULAR;
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(clients.get()));
    const int count = xcb_get_property_value_length(clients.get()) / 4;
    for (int i = 0; i < count; ++i) {
        const auto owner = property(c.get(), windows[i], wmPid, XCB_ATOM_CARDINAL);
        if (!owner || xcb_get_property_value_length(owner.get()) < 4) continue;
        if (*static_cast<const uint32_t*>(xcb_get_property_value(owner.get())) != static_cast<uint32_t>(pid)) continue;

        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = windows[i];
        event.type = activeWindow;
        event.data.data32[0] = 2; // the request comes from a pager-like tool: honour it
        event.data.data32[1] = XCB_CURRENT_TIME;
        const auto cookie = xcb_send_event_checked(
            c.get(), 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&event));
        const Reply<xcb_generic_error_t> error(xcb_request_check(c.get(), cookie));
        return error ? Activation::REFUSED : Activation::ACTIVATED;
    }
    return Activation::NOT_REGULAR;
}

} // namespace Launcher::X11
