#pragma once
// One launcher per installation at a time: an exclusive flock on a lock file. The lock
// belongs to the open file, so it ends with the process however the process ends.
#include "UniqueFd.h"

#include <string>

namespace Launcher {

class InstanceLock {
public:
    enum class State { HELD, BUSY, UNAVAILABLE };

    // HELD when this object holds the lock (now or already); BUSY when another process holds
    // it; UNAVAILABLE when the lock file cannot be created (folder not writable).
    State acquire(const std::string& path);
    void release() { m_fd.reset(); }
    bool isHeld() const { return static_cast<bool>(m_fd); }

private:
    UniqueFd m_fd;
};

} // namespace Launcher
