/*
 * Wraps the POSIX calls for mapping, full reads and writes, walking paths and deleting trees.
 * Paths are walked one component at a time from an open folder, without following links, so a link
 * planted in the tree cannot lead the walk elsewhere. Deleting a tree first unlinks a folder's
 * files, on several threads if there are many, and then recurses into what is left. Failures show
 * up as false or an empty Fd with errno set, or as a returned errno value.
 */
#include "FsUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace hovpatch {

Mapping::~Mapping() {
    if (m_data) ::munmap(m_data, m_size);
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        if (m_data) ::munmap(m_data, m_size);
        m_data = std::exchange(o.m_data, nullptr);
        m_size = std::exchange(o.m_size, 0);
    }
    return *this;
}

bool Mapping::map(int fd, uint64_t size) {
    if (m_data) ::munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
    // mmap refuses a length of 0, so an empty file counts as mapped, with null data.
    if (size == 0) return true;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return false;
    ::madvise(p, size, MADV_SEQUENTIAL);
    m_data = p;
    m_size = size;
    return true;
}

bool readFull(int fd, void* buf, size_t size) {
    auto* p = static_cast<char*>(buf);
    while (size) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // An early end of file is no error to read() and sets no errno, so EIO is supplied for the
        // caller.
        if (n == 0) { errno = EIO; return false; }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool preadFull(int fd, void* buf, size_t size, uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    while (size) {
        // pread leaves the file position alone, so several threads can read through one
        // descriptor.
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) { errno = EIO; return false; }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool writeFull(int fd, const void* buf, size_t size) {
    auto* p = static_cast<const char*>(buf);
    while (size) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

Fd openParent(int root, std::string_view relPath, bool create, std::string& leaf) {
    // Works on a duplicate, because dir is replaced at each level and the caller's root must stay
    // open. For "a/b/c" the walk opens "a", then "b" inside it, and returns "b" with leaf "c".
    Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!dir) return Fd();
    size_t pos = 0;
    for (;;) {
        size_t slash = relPath.find('/', pos);
        if (slash == std::string_view::npos) {
            leaf.assign(relPath.substr(pos));
            return dir;
        }
        std::string name(relPath.substr(pos, slash - pos));
        int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST means someone else created the name since the first open. The second open
            // then decides whether it really is a folder.
            if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
            fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return Fd();
        dir.reset(fd);
        pos = slash + 1;
    }
}

int lstatUnder(int root, std::string_view relPath, struct stat& st) {
    std::string leaf;
    Fd parent = openParent(root, relPath, false, leaf);
    // A link or a file in the middle of the path is reported as ENOTDIR, whichever of the two
    // codes the system chose.
    if (!parent) return errno == ELOOP || errno == ENOTDIR ? ENOTDIR : errno;
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return 0;
}

namespace {

// Unlinks the entries of `names` that are not folders and drops them from the list.
// Unlinking a file that holds data waits for the file system to free its blocks (with
// a discard on a disk mounted that way, milliseconds a file), so the waits of a long
// list are made to overlap.
int unlinkFiles(int dirfd, std::vector<std::string>& names) {
    // Not vector<bool>: its packed bits would make threads that write neighbouring elements race.
    std::vector<char> gone(names.size(), 0);
    const int error = forEachAtOnce(names.size(), [&](size_t i) {
        if (::unlinkat(dirfd, names[i].c_str(), 0) == 0 || errno == ENOENT) gone[i] = 1;
        else if (errno != EISDIR && errno != EPERM) return errno;  // EISDIR, EPERM: a folder
        return 0;
    });
    if (error) return error;
    size_t kept = 0;
    for (size_t i = 0; i < names.size(); ++i)
        if (!gone[i]) names[kept++] = std::move(names[i]);
    // A file that failed with EPERM stays listed too; removeTree then tries it again by itself and
    // reports the error.
    names.resize(kept);
    return 0;
}

} // namespace

// Threads draw indexes from a shared counter, so job must be callable from several at once and
// must not throw. The caller works too: 40 items give 40 / 8 = 5 threads, four of them new, while
// fewer than 16 items start none. After an error no further jobs begin, but running ones finish.
int forEachAtOnce(size_t count, const std::function<int(size_t)>& job) {
    constexpr size_t kPerThread = 8, kMaxThreads = 8;
    std::atomic<size_t> next{0};
    std::atomic<int> error{0};
    auto work = [&] {
        for (size_t i; !error && (i = next++) < count;)
            if (int e = job(i)) error = e;
    };
    const size_t threads = std::min(kMaxThreads, count / kPerThread);
    std::vector<std::thread> pool;
    try {
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads only take longer.
    }
    work();
    for (std::thread& t : pool) t.join();
    return error;
}

// A missing name counts as success, so an interrupted removal can be repeated. Links are unlinked
// themselves, never followed. Each level of recursion keeps one folder open.
int removeTree(int dirfd, const std::string& name) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : errno;
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
    if (!d) {
        int e = errno;
        ::close(fd);
        return e;
    }
    std::vector<std::string> names;
    // Names are collected first, so that the folder does not change while it is being read.
    while (dirent* e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    if (int e = unlinkFiles(::dirfd(d.get()), names)) return e;
    for (const auto& n : names)
        if (int e = removeTree(::dirfd(d.get()), n)) return e;
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

} // namespace hovpatch
