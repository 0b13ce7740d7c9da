#pragma once
// Whether a launcher bundle is one: the staged bundle of a self-update is checked before it
// replaces the running one, and a launcher started with "--self-check" checks itself.
#include "_base.h"

#include <string>
#include <vector>

namespace Launcher {

// The option that makes the launcher check itself and end.
extern const char* const kSelfCheckOption;

// What "--self-check" does inside the launcher: finds its resources, its configuration and
// its release keys, then ends. No network, no file written, no lock taken. 0 when the
// bundle can run, 1 otherwise (the cause on standard error).
int runSelfCheck();

// The bundle at `bundle` (a folder ending with "/") has Contents/Info.plist naming an
// executable in Contents/MacOS that can run, and the relaunch tool; then its executable,
// started with "--self-check", ends with status 0 within `timeoutSeconds`.
// INVALID_LAUNCHER_BUNDLE with `why` otherwise.
RESULT_CODE checkLauncherBundle(const std::string& bundle, int timeoutSeconds, std::string& why);

// Starts `executable` with `args` and waits at most `timeoutSeconds` for it to end (it is
// killed after). true when it ended with status 0; otherwise `why` says how it ended, with
// the first line of what it wrote. Defined per platform.
bool runToCompletion(const std::string& executable, const std::vector<std::string>& args, int timeoutSeconds,
                     std::string& why);

} // namespace Launcher
