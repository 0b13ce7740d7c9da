/*
 * Starts detached processes and tells whether a process id is still alive. runProcess() turns its
 * target into a path with resolveExecutable(), hands that to sysbase::Spawn and, when the start
 * fails and the caller asked for it, calls the installed reporter. The reporter is process-wide
 * state guarded by one mutex. waitForAppTerminated() polls isProcessRunning(), which reads the
 * state from /proc.
 */
#include "BundleInfo.h"
#include "Logger.h"
#include "ProxyRun.h"
#include "Util_File.h"
#include "Util_SysInfo.h"
#include "sysbase/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace PROXYRUN {

using _Util::Logger;

namespace {

// A function-local static, like the reporter below: built on first use, so static initialisation
// order between files does not matter.
std::mutex& reporterLock() {
    static std::mutex lock;
    return lock;
}

FailureReporter& reporter() {
    static FailureReporter value;
    return value;
}

std::string readSmallFile(const std::string& path, size_t limit) { return _Util::readFileUpTo(path, limit); }

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string findInPath(const std::string& name) {
    const char* path = _Util::getEnvVar("PATH");
    std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry is skipped, not taken as the current directory.
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (isRegularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The state letter of /proc/PID/stat; 0 when the process does not exist.
char processState(int pid) {
    const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    // The program name sits in parentheses and may itself hold spaces or ')', so only the last ')'
    // ends it: in "7 (a) b) S 1" the state S is two characters after it.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
    return stat[paren + 2];
}

} // namespace

std::string resolveExecutable(const char* target) {
    if (!target || !*target) return {};
    const std::string path = target;
    if (path.find('/') == std::string::npos) return findInPath(path);
    if (isDirectory(path)) {
        const std::string folder = _Util::trimSlashes(path);
        std::string name = _Util::bundleExecutableName(readSmallFile(folder + "/Contents/Info.plist", 1 << 20));
        if (name.empty()) {
            name = _Util::getFileName(folder);
            const std::string suffix = ".app";
            // Without a name in Info.plist, "/x/Foo.app/" gives "/x/Foo.app/Contents/MacOS/Foo".
            // The strict size test keeps a folder named just ".app" from ending up with an empty
            // name.
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                name.resize(name.size() - suffix.size());
        }
        return folder + "/Contents/MacOS/" + name;
    }
    return isRegularFile(path) ? path : std::string();
}

void setFailureReporter(FailureReporter value) {
    std::lock_guard<std::mutex> guard(reporterLock());
    reporter() = std::move(value);
}

bool runProcess(const char* target, const std::vector<std::string>& args, bool reportFailure) {
    // May be empty; Spawn::start() answers that with ENOENT, so an unresolved target takes the
    // same failure path as a failed start.
    const std::string executable = resolveExecutable(target);
    // Detached: its own session, standard streams on /dev/null.
    sysbase::Spawn spawn{executable, args, _Util::childEnvironment()};
    spawn.input = spawn.output = spawn.errors = sysbase::Spawn::Stream::Null;
    spawn.newSession = true;
    pid_t pid = 0;
    const int error = spawn.start(pid);
    if (error == 0) return true;
    if (reportFailure) {
        // Held while the reporter runs, so a reporter must not call setFailureReporter():
        // std::mutex is not recursive.
        std::lock_guard<std::mutex> guard(reporterLock());
        if (reporter()) reporter()(target ? target : "", args, std::strerror(error), error);
    }
    return false;
}

bool isProcessRunning(int pid) {
    // Also keeps waitForAppTerminated() from reaching kill() with zero or a negative pid, which
    // would signal whole process groups.
    if (pid <= 0) return false;
    const char state = processState(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

bool waitForAppTerminated(int pid, int timeoutMs) {
    if (!isProcessRunning(pid)) {
        Logger::debug("Not found running Application pid %d", pid);
        return true;
    }
    // Elapsed time is counted in poll steps, as the callers' limits assume.
    for (int elapsed = 0; isProcessRunning(pid); elapsed += 16) {
        // With a limit of 3000 the kill comes at 3008, after 188 sleeps of 16 ms. The loop then
        // stops without waiting for the process to disappear.
        if (elapsed >= timeoutMs) {
            ::kill(pid, SIGKILL);
            Logger::debug("PROXYRUN::waitForAppTerminated forceTerminated!!");
            break;
        }
        _Util::sleep(16);
    }
    return true;
}

} // namespace PROXYRUN
