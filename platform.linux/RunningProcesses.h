#pragma once
// The running processes, from /proc.
#include <functional>
#include <string>

namespace Launcher {

// The executable of process `pid` (resolved by the kernel); empty when unknown (gone, a
// zombie, or not ours to look at).
std::string executablePathOf(int pid);

// Calls `visitor` with each process id and its executable path (possibly empty) until it
// returns true. One pass over a snapshot of /proc.
void forEachRunningProcess(const std::function<bool(int pid, const std::string& executable)>& visitor);

} // namespace Launcher
