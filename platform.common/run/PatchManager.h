#pragma once
// The update run: the loader hand-over, then the ordered steps.
#include "_base.h"

namespace Launcher {

namespace PatchManager {
// The whole run, on the worker thread.
RESULT_CODE run();
RESULT_CODE _runLoadURLConfig();
RESULT_CODE _runSelfUpdate();
} // namespace PatchManager

// Brings one component to the version its update document names.
RESULT_CODE _runUpdate(UPDATE type);

} // namespace Launcher
