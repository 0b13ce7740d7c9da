#pragma once
// Raising another process's window through the window manager (EWMH), for the game loader.
// Kept apart so that nothing else sees the X11 protocol headers.

namespace Launcher::X11 {

enum class Activation {
    NO_DISPLAY,  // no X11 display reachable: there is no window to raise
    NOT_REGULAR, // the process owns no top-level window the window manager manages
    REFUSED,     // the activation request could not be sent
    ACTIVATED,   // a _NET_ACTIVE_WINDOW request went to the window manager
};

// Asks the window manager to activate the first managed top-level window (_NET_CLIENT_LIST)
// whose _NET_WM_PID is `pid`.
Activation activateWindowOf(int pid);

} // namespace Launcher::X11
