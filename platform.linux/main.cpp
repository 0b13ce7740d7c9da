// The launcher: picks the window or the terminal, then runs one update run through the
// host. The exit status is 1 only when the run could not be initialised.
#include "CMainProcess_LINUX.h"
#include "LauncherCheck.h"
#include "TerminalFrontEnd.h"
#include "WindowFrontEnd.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace Launcher;

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

std::unique_ptr<LoopFrontEnd> chooseFrontEnd(int& argc, char**& argv) {
    const char* forced = std::getenv("HOV_LAUNCHER_UI");
    const bool wantWindow = forced && std::strcmp(forced, "window") == 0;
    const bool wantTerminal = forced && std::strcmp(forced, "terminal") == 0;
    if (!wantTerminal && (wantWindow || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"))) {
        if (auto window = makeWindowFrontEnd(argc, argv)) {
            // The window has its own close button; Ctrl-C in a shell keeps its usual effect.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            return window;
        }
        if (wantWindow) std::fprintf(stderr, "The window cannot be shown; using the terminal.\n");
    }
    return std::make_unique<TerminalFrontEnd>();
}

} // namespace

int main(int argc, char** argv) {
    // A new launcher is started this way before it replaces the running one: it checks that
    // it can run, and nothing else (no window, no network, no lock, no file written).
    if (argc == 2 && std::strcmp(argv[1], kSelfCheckOption) == 0) return runSelfCheck();
    // Before any thread exists, so that no thread ever takes these signals by default.
    TerminalFrontEnd::blockCloseSignals();
    const std::unique_ptr<LoopFrontEnd> frontEnd = chooseFrontEnd(argc, argv);
    CMainProcess_LINUX host;

    int status = 0;
    frontEnd->run(
        [&] {
            status = host.init(frontEnd.get());
            if (status != 0) frontEnd->close();
            else host.runThread();
        },
        [&] { host.setCancel(); });
    // The UI has gone: like a closed window, this cancels whatever still runs.
    if (status == 0) host.setCancel();
    host.onLauncherExit();
    return status;
}
