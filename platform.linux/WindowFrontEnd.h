#pragma once
// A front end that owns the process's UI loop: the GTK window, or the terminal. `main`
// picks one and drives the run through it; the host only sees the FrontEnd part.
#include "FrontEnd.h"

#include <functional>
#include <memory>

namespace Launcher {

class LoopFrontEnd : public FrontEnd {
public:
    // Runs the UI loop on the calling thread until close() ends it. `onShown` runs once on
    // the UI thread as soon as the UI is up (the window on screen); `onCloseRequested` runs
    // on the UI thread whenever the user asks to quit (close button, Ctrl-C): the caller
    // cancels the run there, and the host then calls close().
    virtual void run(std::function<void()> onShown, std::function<void()> onCloseRequested) = 0;
};

// The GTK window, or null when it is not built in or cannot start (no display reachable).
// May consume toolkit options from argc/argv.
std::unique_ptr<LoopFrontEnd> makeWindowFrontEnd(int& argc, char**& argv);

} // namespace Launcher
