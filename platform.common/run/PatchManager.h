#pragma once
// The update run: the loader hand-over, then the ordered steps (the URL configuration, then
// the launcher, the game loader and the game). The name is the interface's; it runs the
// whole update, not only patches.
#include "_base.h"

namespace Launcher {

namespace PatchManager {
// The whole run, on the worker thread.
RESULT_CODE run();
RESULT_CODE _runLoadURLConfig();
RESULT_CODE _runSelfUpdate();
// A verify run, on the worker thread: the URL configuration and documents are refreshed,
// then the game loader and the game are checked and repaired. SUCCESS when both are whole,
// NOT_COMPLETE when not (the report says why), or why the check could not run.
RESULT_CODE runVerify();
} // namespace PatchManager

// Brings one component to the version its update document names.
RESULT_CODE _runUpdate(UPDATE type);

} // namespace Launcher
