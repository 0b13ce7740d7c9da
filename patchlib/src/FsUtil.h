#pragma once
// File helpers shared by the builder and the apply side: owned descriptors and
// mappings, full reads and writes, and walks that never follow a symbolic link.
#include "sysbase/Fd.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace hovpatch {

using sysbase::Fd;

// A read-only mapping of a whole file (empty files map to nothing).
class Mapping {
public:
    Mapping() = default;
    ~Mapping();
    Mapping(Mapping&& o) noexcept
        : m_data(std::exchange(o.m_data, nullptr)), m_size(std::exchange(o.m_size, 0)) {}
    Mapping& operator=(Mapping&& o) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    bool map(int fd, uint64_t size);  // false with errno set
    const uint8_t* data() const { return static_cast<const uint8_t*>(m_data); }
    uint64_t size() const { return m_size; }

private:
    void* m_data = nullptr;
    uint64_t m_size = 0;
};

// Reads or writes everything, retrying short transfers; false with errno set.
bool readFull(int fd, void* buf, size_t size);
bool preadFull(int fd, void* buf, size_t size, uint64_t offset);
bool writeFull(int fd, const void* buf, size_t size);

// Opens the folder holding `relPath` (a checked relative path) under `root`, walking
// one component at a time without following links. With `create`, missing folders
// are made (mode 0700). On success `leaf` is the last component. -1 + errno on
// failure (ELOOP or ENOTDIR when a component is a link or not a folder).
Fd openParent(int root, std::string_view relPath, bool create, std::string& leaf);

// lstat of `relPath` under `root` without following links in any component.
// Returns 0, or the errno (ENOENT when it or a parent does not exist).
int lstatUnder(int root, std::string_view relPath, struct stat& st);

// Runs job(0) .. job(count - 1) on up to eight threads at once, for work that mostly
// waits on the file system (flushes, unlinks), whose waits then overlap. 0, or the
// first error a job returned (the remaining jobs are then skipped).
int forEachAtOnce(size_t count, const std::function<int(size_t)>& job);

// Removes a folder tree below `dirfd`/`name` without following links. 0 or errno.
int removeTree(int dirfd, const std::string& name);

// Flushes one file or folder to stable storage (per-OS).
bool flushToDisk(int fd);
// Flushes the whole file system holding `fd` (per-OS): for what cannot be opened to be
// flushed on its own, such as a file whose mode forbids reading and writing.
bool syncFileSystem(int fd);
// Starts writing the file's dirty pages (of bytes [offset, offset + length), or all of
// them when length is 0) to disk without waiting for them, so that a later flush has
// less left to wait for (per-OS; a hint, failures are ignored).
void startWriteback(int fd, uint64_t offset = 0, uint64_t length = 0);

} // namespace hovpatch
