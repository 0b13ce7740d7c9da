// The window front end lives in libhov-window.so beside the executable and is loaded
// only when the window is wanted, so that a terminal run never maps GTK and the hundred
// libraries it pulls in. The module calls back into this executable's core (which the
// executable exports), so there is one configuration and one log.
#include "WindowFrontEnd.h"

#include "Logger.h"
#include "Util_File.h"

#include <dlfcn.h>

namespace Launcher {

std::unique_ptr<LoopFrontEnd> makeWindowFrontEnd(int& argc, char**& argv) {
    const std::string path = _Util::getModuleName() + "libhov-window.so";
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        _Util::Logger::debug("[window] cannot load %s: %s", path.c_str(), why ? why : "unknown error");
        return nullptr;
    }
    using Make = LoopFrontEnd* (*)(int*, char***);
    auto make = reinterpret_cast<Make>(::dlsym(module, "hov_window_front_end"));
    if (!make) {
        _Util::Logger::debug("[window] %s has no window front end", path.c_str());
        return nullptr;
    }
    // The module stays loaded for the rest of the process: GTK cannot be unloaded.
    return std::unique_ptr<LoopFrontEnd>(make(&argc, &argv));
}

} // namespace Launcher
