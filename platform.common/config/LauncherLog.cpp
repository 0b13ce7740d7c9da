/*
 * Decides whether the launcher logs and appends the lines to its log file. _initLogging hooks a
 * listener into the shared logger; for each line the listener asks isLogging(), which checks the
 * forced flag and then two switch files, and hands the text to writeLog(). A request for the next
 * run is carried between processes by a marker file.
 */
#include "LauncherLog.h"

#include "PathResolver.h"
#include "Util.h"
#include "Util_File.h"
#include "Util_Json.h"
#include "Util_String.h"

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace Launcher {

namespace {

const char* _getKXStoragePath() {
    static std::string cache;
    // Without a persist folder the result stays empty, and an empty cache is computed again on the
    // next call.
    return getCachedValue(cache, [] {
        const std::string persist = PathResolver::PersistStoragePath();
        return persist.empty() ? persist : persist + "KX.Storage/";
    });
}

const char* _getHOVStoragePath() {
    static std::string cache;
    return getCachedValue(cache, [] { return PathResolver::AppDataSubPath(".hov", true); });
}

// Atomic because any logging thread may read it. Setting it to false does not silence the log; it
// hands the decision back to the switch files.
std::atomic<bool> g_forced{false};

void launcherListener(_Util::LogLevel level, const char* text) {
    // The switch is read per line so it can be flipped while the launcher runs.
    if (isLogging()) writeLog(level, text);
}

} // namespace

void forceLogging(bool on) { g_forced.store(on); }

namespace {

std::string logRequestPath() {
    const std::string folder = PathResolver::LauncherStoragePath();
    return folder.empty() ? folder : folder + "Output.launcher.log.next";
}

} // namespace

bool requestLogForNextRun() {
    const std::string path = logRequestPath();
    if (path.empty() || !_Util::forceDirectory(PathResolver::LauncherStoragePath())) return false;
    // Only the file's existence matters, so nothing is written and a request already there is
    // simply kept.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool takeLogRequest() {
    const std::string path = logRequestPath();
    // unlink tests and consumes the request in one step, so of two launchers starting together
    // only one gets it.
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

bool isLogging() {
    // The forced flag comes first and spares reading the switch files, which are otherwise parsed
    // anew on each call.
    return g_forced.load() || _isLogEnabled(_getKXStoragePath()) || _isLogEnabled(_getHOVStoragePath());
}

std::string logFilePath() {
    const std::string folder = PathResolver::LauncherStoragePath();
    return folder.empty() ? folder : folder + "Output.launcher.log";
}

bool _isLogEnabled(const char* folder) {
    if (!folder || !*folder) return false;
    const std::string switchFile = std::string(folder) + ".storage";
    _Util::JsonDocument document;
    if (!_Util::parseFile(document, switchFile.c_str())) return false;
    return _Util::getMemberBool(document, "logVerbose", false);
}

// Does not ask isLogging() itself: a direct call writes even when logging is off.
void writeLog(_Util::LogLevel level, const char* text) {
    if (!text || !*text) return;
    const std::string folder = PathResolver::LauncherStoragePath();
    if (folder.empty()) return;
    _Util::forceDirectory(folder.c_str());

    const std::string line =
        _Util::getTimeString() + " [" + _Util::toString(level) + "] " + text + "\n";
    // One write on an O_APPEND descriptor per line, serialised in the process, so lines
    // from several threads never interleave.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    const std::string file = logFilePath();
    // Opened anew for each line, so a log file deleted during the run is created again.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < line.size()) {
        // Continues after a short write: with 60 of 100 bytes written, the next round sends the
        // remaining 40. The lock keeps other threads' lines out of the gap.
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break; // a lost line is not reported
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void _initLogging() {
    static std::once_flag once;
    // call_once also covers threads racing here: the others wait until the listener is registered.
    std::call_once(once, [] { _Util::TSingletone<_Util::Logger>::getInstance().on(launcherListener); });
}

} // namespace Launcher
