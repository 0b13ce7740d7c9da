#pragma once
// The one place that starts processes, for RunCommand and runProcess.
#include <string>
#include <sys/types.h>
#include <vector>

namespace PROXYRUN::_spawn {

// Starts `path` with `args` (argv[0] is `path`) and _Util::childEnvironment(), with no
// signal blocked and every signal at its default. `detached` gives the child its own
// session and standard streams on /dev/null. 0 with `pid` set, or the errno of the failure
// (also when the program itself could not be executed).
int start(const std::string& path, const std::vector<std::string>& args, bool detached, pid_t& pid);

} // namespace PROXYRUN::_spawn
