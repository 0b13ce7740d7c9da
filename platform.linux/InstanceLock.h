#pragma once
// One launcher per installation at a time: an exclusive flock on a lock file. The lock
// belongs to the open file, so it ends with the process however the process ends. The
// holder writes its process id into the file, so that a second launcher can point at it.
#include "sysbase/Fd.h"

#include <string>

namespace Launcher {

class InstanceLock {
public:
    enum class State { HELD, BUSY, UNAVAILABLE };

    // HELD when this object holds the lock (now or already); BUSY when another process holds
    // it; UNAVAILABLE when the lock file cannot be created (folder not writable).
    State acquire(const std::string& path);
    void release() { m_fd.reset(); }
    // The process that holds the lock at `path`, as it wrote itself there; 0 when unknown.
    static int holderOf(const std::string& path);
    bool isHeld() const { return static_cast<bool>(m_fd); }

private:
    sysbase::Fd m_fd;
};

} // namespace Launcher
