// Builds without the GTK window: main always falls back to the terminal.
#include "WindowFrontEnd.h"

namespace Launcher {

std::unique_ptr<LoopFrontEnd> makeWindowFrontEnd(int&, char**&) { return nullptr; }

} // namespace Launcher
