/*
 * Lists the numeric entries of /proc first, then resolves each one's exe link as the visitor
 * reaches it.
 */
#include "RunningProcesses.h"

#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace Launcher {

std::string executablePathOf(int pid) {
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink truncates silently and adds no terminator, so a completely filled buffer counts as
    // unknown.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

void forEachRunningProcess(const std::function<bool(int pid, const std::string& executable)>& visitor) {
    if (!visitor) return;
    std::vector<int> pids;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
        if (!proc) return;
        while (const dirent* entry = ::readdir(proc.get())) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            // Names such as "self" give 0, and "12a" stops before its end; both are skipped.
            if (pid > 0 && end && *end == '\0') pids.push_back(static_cast<int>(pid));
        }
    }
    // A process may have exited since the listing; its path is then empty.
    for (int pid : pids)
        if (visitor(pid, executablePathOf(pid))) return;
}

} // namespace Launcher
