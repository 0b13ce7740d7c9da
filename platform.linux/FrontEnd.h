#pragma once
// What the Linux host needs from a front end (the window or the terminal). All calls but
// post() are made on the front end's UI thread; post() may be called from any thread.
#include "Catalog.h"
#include "RunStatus.h"

#include <cstdio>
#include <functional>
#include <string>

namespace Launcher {

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // Runs `task` on the UI thread, soon; never waits for it.
    virtual void post(std::function<void()> task) = 0;
    // Shows progress, 0 to 1.
    virtual void showProgress(float fraction) = 0;
    // Shows what the run is doing (phase, bytes, speed, time left) with its progress value;
    // a front end without a status line shows the progress only.
    virtual void showStatus(const RunStatus& status) { showProgress(status.progress); }
    // One line the player should read while the run goes on (not modal); UI thread.
    virtual void note(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
    // A modal alert; returns when the user has dismissed it (at once in a terminal).
    virtual void alert(const std::string& title, const std::string& message) = 0;
    // What a verify found (lines ending with a line feed). A window shows only the final
    // summary, as an alert; a terminal prints every report.
    virtual void report(const std::string& text, bool final) {
        if (final) alert(P_("title", "Verify game files"), text);
    }
    // Asks the player to confirm `action` (the button's word); true to go ahead. A front end
    // that cannot ask (a terminal with no one at it) goes ahead: the command was explicit.
    virtual bool confirm(const std::string& title, const std::string& question, const std::string& action) {
        (void)title, (void)question, (void)action;
        return true;
    }
    // Offers the player something the run can do instead of failing (`action` the button's
    // word); true when taken. With no one to ask (a terminal with no one at it) the answer is no.
    virtual bool offer(const std::string& title, const std::string& question, const std::string& action) {
        (void)title, (void)question, (void)action;
        return false;
    }
    // Ends the UI loop; the process then ends through the lifecycle of main.
    virtual void close() = 0;
};

} // namespace Launcher
