/*
 * Takes a non-blocking flock and keeps its descriptor in m_fd, so the lock lasts as long as that
 * descriptor; holderOf() only reads the recorded process id and does not test the lock.
 */
#include "InstanceLock.h"

#include "Util_File.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Launcher {

InstanceLock::State InstanceLock::acquire(const std::string& path) {
    if (m_fd) return State::HELD;
    if (path.empty()) return State::UNAVAILABLE;
    _Util::forceDirectory(_Util::getParentPath(path));
    // Close-on-exec: the game and the relaunch tool must not carry the lock on.
    sysbase::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return State::UNAVAILABLE;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? State::BUSY : State::UNAVAILABLE;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied only once the lock is won, so a launcher that finds it BUSY leaves the holder's id
    // intact.
    if (::ftruncate(fd.get(), 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
    }
    m_fd = std::move(fd);
    return State::HELD;
}

int InstanceLock::holderOf(const std::string& path) {
    sysbase::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[24] = {};
    if (!fd || ::read(fd.get(), text, sizeof text - 1) <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    // Text without a leading number parses as 0, and ids from 4194304 (2^22) up count as unknown.
    return pid > 0 && pid < (1L << 22) ? static_cast<int>(pid) : 0;
}

} // namespace Launcher
