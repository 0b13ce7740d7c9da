// Written on xcb rather than Xlib: xcb hands each request's error back to its caller,
// where Xlib would report it through a process-wide handler shared with the GTK window.
// libxcb is loaded when a display is there to ask, so that a terminal run does not map
// it and the libraries it pulls in.
#include "X11Activation.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <xcb/xcb.h>

namespace Launcher::X11 {

namespace {

// The xcb calls used here, from the library loaded at run time.
struct Xcb {
    decltype(&::xcb_connect) connect = nullptr;
    decltype(&::xcb_connection_has_error) connection_has_error = nullptr;
    decltype(&::xcb_disconnect) disconnect = nullptr;
    decltype(&::xcb_get_setup) get_setup = nullptr;
    decltype(&::xcb_setup_roots_iterator) setup_roots_iterator = nullptr;
    decltype(&::xcb_screen_next) screen_next = nullptr;
    decltype(&::xcb_intern_atom) intern_atom = nullptr;
    decltype(&::xcb_intern_atom_reply) intern_atom_reply = nullptr;
    decltype(&::xcb_get_property) get_property = nullptr;
    decltype(&::xcb_get_property_reply) get_property_reply = nullptr;
    decltype(&::xcb_get_property_value) get_property_value = nullptr;
    decltype(&::xcb_get_property_value_length) get_property_value_length = nullptr;
    decltype(&::xcb_send_event_checked) send_event_checked = nullptr;
    decltype(&::xcb_request_check) request_check = nullptr;

    // Null when the library or one of its calls is missing. Loaded once, kept loaded.
    static const Xcb* get() {
        static const Xcb* loaded = load();
        return loaded;
    }

private:
    static const Xcb* load() {
        void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        static Xcb x;
        bool all = true;
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            all = all && fn;
        };
        bind(x.connect, "xcb_connect");
        bind(x.connection_has_error, "xcb_connection_has_error");
        bind(x.disconnect, "xcb_disconnect");
        bind(x.get_setup, "xcb_get_setup");
        bind(x.setup_roots_iterator, "xcb_setup_roots_iterator");
        bind(x.screen_next, "xcb_screen_next");
        bind(x.intern_atom, "xcb_intern_atom");
        bind(x.intern_atom_reply, "xcb_intern_atom_reply");
        bind(x.get_property, "xcb_get_property");
        bind(x.get_property_reply, "xcb_get_property_reply");
        bind(x.get_property_value, "xcb_get_property_value");
        bind(x.get_property_value_length, "xcb_get_property_value_length");
        bind(x.send_event_checked, "xcb_send_event_checked");
        bind(x.request_check, "xcb_request_check");
        return all ? &x : nullptr;
    }
};

struct Disconnect {
    void operator()(xcb_connection_t* c) const { Xcb::get()->disconnect(c); }
};
struct Free {
    void operator()(void* p) const { std::free(p); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;
template <class T>
using Reply = std::unique_ptr<T, Free>;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    const Xcb& x = *Xcb::get();
    const auto cookie = x.intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name);
    const Reply<xcb_intern_atom_reply_t> reply(x.intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The 32-bit values of a window property of the given type; empty when it is absent.
Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    const Xcb& x = *Xcb::get();
    const auto cookie = x.get_property(c, 0, window, name, type, 0, 1 << 16);
    Reply<xcb_get_property_reply_t> reply(x.get_property_reply(c, cookie, nullptr));
    if (reply && (reply->format != 32 || reply->type != type)) reply.reset();
    return reply;
}

} // namespace

Activation activateWindowOf(int pid) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return Activation::NO_DISPLAY;
    const Xcb* xcb = Xcb::get();
    if (!xcb) return Activation::NO_DISPLAY;  // no libxcb: no display this process can ask
    const Xcb& x = *xcb;
    int screenNumber = 0;
    Connection c(x.connect(display, &screenNumber));
    if (!c || x.connection_has_error(c.get())) return Activation::NO_DISPLAY;

    xcb_screen_iterator_t screens = x.setup_roots_iterator(x.get_setup(c.get()));
    for (int i = 0; i < screenNumber && screens.rem; ++i) x.screen_next(&screens);
    if (!screens.rem) return Activation::NO_DISPLAY;
    const xcb_window_t root = screens.data->root;

    const xcb_atom_t clientList = atom(c.get(), "_NET_CLIENT_LIST");
    const xcb_atom_t wmPid = atom(c.get(), "_NET_WM_PID");
    const xcb_atom_t activeWindow = atom(c.get(), "_NET_ACTIVE_WINDOW");
    if (clientList == XCB_ATOM_NONE || wmPid == XCB_ATOM_NONE || activeWindow == XCB_ATOM_NONE)
        return Activation::NOT_REGULAR; // no EWMH window manager: nothing is managed

    const auto clients = property(c.get(), root, clientList, XCB_ATOM_WINDOW);
    if (!clients) return Activation::NOT_REGULAR;
    const auto* windows = static_cast<const xcb_window_t*>(x.get_property_value(clients.get()));
    const int count = x.get_property_value_length(clients.get()) / 4;
    for (int i = 0; i < count; ++i) {
        const auto owner = property(c.get(), windows[i], wmPid, XCB_ATOM_CARDINAL);
        if (!owner || x.get_property_value_length(owner.get()) < 4) continue;
        if (*static_cast<const uint32_t*>(x.get_property_value(owner.get())) != static_cast<uint32_t>(pid)) continue;

        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = windows[i];
        event.type = activeWindow;
        event.data.data32[0] = 2; // the request comes from a pager-like tool: honour it
        event.data.data32[1] = XCB_CURRENT_TIME;
        const auto cookie = x.send_event_checked(
            c.get(), 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&event));
        const Reply<xcb_generic_error_t> error(x.request_check(c.get(), cookie));
        return error ? Activation::REFUSED : Activation::ACTIVATED;
    }
    return Activation::NOT_REGULAR;
}

} // namespace Launcher::X11
