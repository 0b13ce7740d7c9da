/*
 * Keeps one process-wide atomic pointer to the registered run, which the free functions load once
 * per call.
 */
#include "RunContext.h"

#include <atomic>

namespace Launcher {

namespace {
std::atomic<RunContext*> s_current{nullptr};
} // namespace

RunContext* RunContext::current() { return s_current.load(); }

void RunContext::setCurrent(RunContext* run) { s_current.store(run); }

// Comparing and clearing are one atomic step, so an ending run cannot unregister one that has
// replaced it.
bool RunContext::clearCurrent(RunContext* run) { return s_current.compare_exchange_strong(run, nullptr); }

bool isCanceled() {
    const RunContext* run = RunContext::current();
    return run && run->isCanceled();
}

void UpdateMainProgress(float progress) {
    if (RunContext* run = RunContext::current()) run->onUpdateProgress(progress);
}

} // namespace Launcher
