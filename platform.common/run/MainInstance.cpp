// The main instance pointer, kept apart from the run's logic.
#include "MainProcess.h"

namespace Launcher {

namespace detail {
std::atomic<MainProcess*> s_pMainInstance{nullptr};
} // namespace detail

MainProcess* MainProcess::getInstance() { return detail::s_pMainInstance.load(); }

} // namespace Launcher
