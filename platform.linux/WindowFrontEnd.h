#pragma once
// The window front end, as main sees it. main asks the factory first (when a display is
// reachable or HOV_LAUNCHER_UI=window) and falls back to the terminal when it gives null.
#include "FrontEnd.h"

#include <functional>
#include <memory>

namespace Launcher {

// A non-null result of makeWindowFrontEnd is always one of these.
class WindowFrontEnd : public FrontEnd {
public:
    // Shows the window and runs the UI loop on the calling thread until close().
    // onShown runs once, on the UI thread, on a loop turn after the window is on screen:
    //   main calls init() there, then runThread() (or close() when init failed).
    // onCloseRequested runs on the UI thread when the user presses the close button:
    //   main wires it to setCancel(); the run then ends and the host calls close().
    // When the window is closed some other way (window manager, Alt+F4) the window calls
    // onCloseRequested and then ends the loop itself, so run() returns in every case.
    virtual void run(std::function<void()> onShown, std::function<void()> onCloseRequested) = 0;
};

// Null when no window can be shown (no display, GTK cannot start). Argument parsing may
// remove the toolkit's own options from argc/argv.
std::unique_ptr<FrontEnd> makeWindowFrontEnd(int& argc, char**& argv);

} // namespace Launcher
