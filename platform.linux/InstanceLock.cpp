#include "InstanceLock.h"

#include "Util_File.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace Launcher {

InstanceLock::State InstanceLock::acquire(const std::string& path) {
    if (m_fd) return State::HELD;
    if (path.empty()) return State::UNAVAILABLE;
    _Util::forceDirectory(_Util::getParentPath(path));
    // Close-on-exec: the game and the relaunch tool must not carry the lock on.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return State::UNAVAILABLE;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? State::BUSY : State::UNAVAILABLE;
    m_fd = std::move(fd);
    return State::HELD;
}

} // namespace Launcher
