// The main instance pointer and the free functions that reach it. Kept apart from the
// run's logic so that components (downloads, unpacking) link without the whole run.
#include "MainProcess.h"

namespace Launcher {

namespace detail {
std::atomic<MainProcess*> s_pMainInstance{nullptr};
} // namespace detail

MainProcess* MainProcess::getInstance() { return detail::s_pMainInstance.load(); }

bool isCanceled() {
    const MainProcess* main = MainProcess::getInstance();
    return main && main->isCanceled();
}

void UpdateMainProgress(float progress) {
    if (MainProcess* main = MainProcess::getInstance()) main->onUpdateProgress(progress);
}

} // namespace Launcher
