#include "Util_File.h"

#include "Logger.h"
#include "sysbase/Fd.h"
#include "sysbase/TreeWalk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace _Util {

namespace {

bool _empty(const char* path) { return !path || !*path; }

bool _lexists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// One owner per directory stream.
using _Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// Names in a folder, without "." and "..". false when the folder cannot be read.
bool _listNames(DIR* dir, std::vector<std::string>& names) {
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    return errno == 0;
}

// Gives the owner full access to a folder about to be emptied: a read-only folder (a package
// may ship one) could not be listed or have its entries removed otherwise. The mode is
// changed through the name with AT_SYMLINK_NOFOLLOW, so a link is never followed.
constexpr mode_t kOwnerAll = S_IRWXU;

bool _makeWritableAt(int parentFd, const char* name, mode_t mode) {
    if ((mode & kOwnerAll) == kOwnerAll) return true;
    return ::fchmodat(parentFd, name, (mode & 07777) | kOwnerAll, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes everything inside the open folder `folderFd`, each folder after its content, and
// goes on past what cannot be removed; true when everything went. Links are removed, never
// followed, and no folder is entered through one (the shared walk's rule).
bool _removeContent(int folderFd) {
    bool ok = true;
    sysbase::TreeWalk walk;
    walk.visit = [&ok](const sysbase::TreeItem& item) {
        if (S_ISDIR(item.st.st_mode)) {
            _makeWritableAt(item.dirfd, item.name.c_str(), item.st.st_mode); // a failure shows as one that cannot be emptied
            return sysbase::Step::Continue;
        }
        if (::unlinkat(item.dirfd, item.name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
        return sysbase::Step::Continue;
    };
    walk.leave = [&ok](const sysbase::TreeItem& item) {
        if (::unlinkat(item.dirfd, item.name.c_str(), AT_REMOVEDIR) != 0) ok = false;
        return sysbase::Step::Continue;
    };
    walk.fault = [&ok](sysbase::WalkFault kind, const std::string&, int error) {
        if (kind != sysbase::WalkFault::Read || error != ENOENT) ok = false;
        return sysbase::Step::Continue;
    };
    walk.run(folderFd);
    return ok;
}

// Removes `name` below the folder `parentFd` and, for a folder, everything in it. The folder
// is opened with O_NOFOLLOW so a link swapped in meanwhile cannot redirect the removal.
bool _removeTreeAt(int parentFd, const char* name) {
    struct stat st {};
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;

    _makeWritableAt(parentFd, name, st.st_mode); // a failure shows below as one that cannot be emptied
    sysbase::Fd folder(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return false;
    const bool ok = _removeContent(folder.get());
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && ok;
}

// The item itself, without the trailing separators that would make the kernel follow a link.
std::string _itemPath(const char* path) {
    std::string item = trimSlashes(path);
    return item.empty() && path[0] == '/' ? std::string("/") : item;
}

bool _removeTree(const std::string& path) {
    if (path.empty() || path == "/") return false;
    return _removeTreeAt(AT_FDCWD, path.c_str());
}

// A name beside `path` that is free now, for staging and setting aside on the same file system.
std::string _siblingName(const std::string& path, const char* tag) {
    static std::atomic<unsigned> counter{0};
    std::string name;
    do {
        name = path + "." + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    } while (_lexists(name.c_str()));
    return name;
}

bool _copyTree(const std::string& src, const std::string& dst) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    return !ec;
}

// Moves `src` to the free name `dst`. Across file systems the tree is copied beside `dst`
// first, so `dst` appears complete or not at all, and the source goes only afterwards.
bool _move(const std::string& src, const std::string& dst) {
    const int err = _fs::renameNoReplace(src.c_str(), dst.c_str());
    if (err == 0) return true;
    if (err != EXDEV) return false;
    const std::string staged = _siblingName(dst, "hovcopy");
    if (!_copyTree(src, staged) || _fs::renameNoReplace(staged.c_str(), dst.c_str()) != 0) {
        _removeTree(staged);
        return false;
    }
    _removeTree(src);
    return true;
}

// Swaps `src` into `dst` (both exist) and removes the old item that lands at `src`.
bool _swapIn(const std::string& src, const std::string& dst) {
    const int err = _fs::renameExchange(src.c_str(), dst.c_str());
    if (err == 0) {
        _removeTree(src);
        return true;
    }
    if (err == EXDEV) {
        const std::string staged = _siblingName(dst, "hovcopy");
        if (!_copyTree(src, staged) || !_swapIn(staged, dst)) {
            _removeTree(staged);
            return false;
        }
        _removeTree(src);
        return true;
    }
    if (err == EINVAL || err == ENOTSUP || err == ENOSYS) return _fs::replaceViaAside(src.c_str(), dst.c_str());
    return false;
}

} // namespace

// ---- Path text ----

size_t findParentPathPos(const std::string& path, const char* separators) {
    if (!separators || !*separators || path.empty()) return std::string::npos;
    for (size_t i = path.size() >= 2 ? path.size() - 1 : 1; i-- > 0;)
        if (std::strchr(separators, path[i])) return i;
    return std::string::npos;
}

std::string getParentPath(const std::string& path) {
    const size_t pos = findParentPathPos(path);
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string getParentPath(const char* path) { return path ? getParentPath(std::string(path)) : std::string(); }

std::string getFileName(const std::string& path, bool trimSlashes) {
    const std::string name = trimSlashes ? _Util::trimSlashes(path) : path;
    const size_t pos = findParentPathPos(name);
    return pos == std::string::npos ? name : name.substr(pos + 1);
}

std::string getFileName(const char* path) { return path ? getFileName(std::string(path)) : std::string(); }

std::string trimSlashes(const std::string& path) {
    const size_t last = path.find_last_not_of(PATH_SEPARATORS);
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// ---- Existence and folders ----

bool exists(const char* path) {
    struct stat st {};
    return !_empty(path) && ::stat(path, &st) == 0;
}

bool existsDirectory(const char* path) {
    struct stat st {};
    return !_empty(path) && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool createDirectory(const char* path) {
    if (_empty(path)) return false;
    if (existsDirectory(path)) return true;
    return ::mkdir(path, 0777) == 0 || (errno == EEXIST && existsDirectory(path));
}

bool forceDirectory(const char* path) {
    if (_empty(path)) return false;
    if (existsDirectory(path)) return true;
    return forceDirectory(getParentPath(path)) && createDirectory(path);
}

bool createSymLink(const char* destination, const char* linkPath) {
    return !_empty(destination) && !_empty(linkPath) && ::symlink(destination, linkPath) == 0;
}

bool chdir(const char* path) {
    if (!path) return false;
    if (!existsDirectory(path)) return true;
    return ::chdir(path) == 0;
}

// ---- Moving and removing ----

bool renameFile(const char* src, const char* dst) {
    if (_empty(src) || _empty(dst) || ::access(src, R_OK) != 0) return false;
    return _move(_itemPath(src), _itemPath(dst));
}

bool removeFile(const char* path) {
    if (!path) return false;
    ::unlink(path);
    return !_lexists(path);
}

bool replaceFile(const char* src, const char* dst) {
    if (_empty(src) || _empty(dst) || ::access(src, R_OK) != 0) return false;
    const std::string from = _itemPath(src), to = _itemPath(dst);
    const std::string parent = getParentPath(to);
    if (!parent.empty() && !forceDirectory(parent)) return false;

    struct stat s {}, d {};
    if (::lstat(from.c_str(), &s) != 0) return false;
    if (::lstat(to.c_str(), &d) != 0) return errno == ENOENT && _move(from, to);
    // Swapping an item with itself would leave the removal of the "old" one to delete it.
    if (s.st_dev == d.st_dev && s.st_ino == d.st_ino) return true;
    return _swapIn(from, to);
}

bool removeDirectory(const char* path) {
    if (!path) return false;
    const std::string item = _itemPath(path);
    struct stat st {};
    if (item.empty() || ::lstat(item.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) return existsDirectory(item.c_str()) ? ::unlink(item.c_str()) == 0 : true;
    if (!S_ISDIR(st.st_mode)) return true;
    return _removeTree(item);
}

bool cleanDirectory(const char* path) {
    if (!path) return false;
    if (!existsDirectory(path)) return true;
    // The folder itself may be a link (a game folder on another disk): that one is followed;
    // nothing inside it is.
    sysbase::Fd folder(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (folder.get() < 0 && errno == EACCES && ::stat(path, &st) == 0 && ::chmod(path, (st.st_mode & 07777) | kOwnerAll) == 0)
        folder.reset(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    else if (folder.get() >= 0 && ::fstat(folder.get(), &st) == 0 && (st.st_mode & kOwnerAll) != kOwnerAll)
        ::fchmod(folder.get(), (st.st_mode & 07777) | kOwnerAll);
    std::vector<std::string> names;
    {
        const int listFd = folder.get() < 0 ? -1 : ::dup(folder.get());
        _Dir dir(listFd < 0 ? nullptr : ::fdopendir(listFd), ::closedir);
        if (!dir || !_listNames(dir.get(), names)) {
            if (listFd >= 0 && !dir) ::close(listFd);
            Logger::debug("fail contentsOfDirectoryAtPath %s : %s", path, std::strerror(errno));
            return false;
        }
    }
    bool ok = true;
    for (const auto& name : names) {
        if (!_removeTreeAt(folder.get(), name.c_str())) {
            Logger::debug("fail removeItemAtPath %s%s : %s", path, name.c_str(), std::strerror(errno));
            ok = false;
        }
    }
    return ok;
}

namespace _fs {

bool replaceViaAside(const char* src, const char* dst) {
    const std::string aside = _siblingName(dst, "hovold");
    if (::rename(dst, aside.c_str()) != 0) return false;
    if (::rename(src, dst) != 0) {
        ::rename(aside.c_str(), dst);
        return false;
    }
    _removeTree(aside);
    return true;
}

} // namespace _fs

// ---- Files ----

FilePtr& FilePtr::operator=(FilePtr&& other) noexcept {
    if (this != &other) {
        close();
        m_file = other.m_file;
        other.m_file = nullptr;
    }
    return *this;
}

bool FilePtr::close() {
    if (!m_file) return true;
    const bool ok = ::fclose(m_file) == 0;
    m_file = nullptr;
    return ok;
}

unsigned long long FilePtr::size() const { return fileSize(m_file); }

bool FilePtr::setEOF(unsigned long length) {
    if (!m_file || ::fflush(m_file) != 0) return false;
    if (::ftruncate(::fileno(m_file), static_cast<off_t>(length)) != 0) return false;
    // Writing on from beyond the new end would leave a hole of zeros.
    const off_t pos = ::ftello(m_file);
    if (pos > static_cast<off_t>(length)) ::fseeko(m_file, static_cast<off_t>(length), SEEK_SET);
    return true;
}

FILE* fopen(const char* path, FMODE mode) {
    static const char* const modes[] = {"re", "we", "ae", "a+e"};
    if (!path || mode < FMODE_READ || mode > FMODE_APPEND_READ) return nullptr;
    return ::fopen(path, modes[mode]);
}

unsigned long long fileSize(FILE* file) {
    if (!file) return 0;
    const off_t pos = ::ftello(file);
    if (pos < 0 || ::fseeko(file, 0, SEEK_END) != 0) return 0;
    const off_t end = ::ftello(file);
    if (end != pos) ::fseeko(file, pos, SEEK_SET);
    return end > 0 ? static_cast<unsigned long long>(end) : 0;
}

unsigned long long fileSize(const char* path) {
    FilePtr file(fopen(path, FMODE_READ));
    struct stat st {};
    // A folder opens for reading too, but its "end" means nothing.
    if (!file || ::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return fileSize(file.get());
}

bool writeFile(const char* text, const char* path) {
    if (_empty(path)) return false;
    const std::string parent = getParentPath(path);
    if (!parent.empty()) forceDirectory(parent);
    if (!text) return false;

    // Written beside the target and renamed over it, so readers never see half a file. The
    // name is fixed, so what a killed run left there is taken over by the next write rather
    // than left behind; writers in this process take turns.
    static std::mutex s_writing;
    std::lock_guard<std::mutex> turn(s_writing);
    const std::string temp = std::string(path) + ".hovtmp";
    ::unlink(temp.c_str());
    sysbase::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return false;
    bool ok = true;
    for (size_t done = 0, size = std::strlen(text); ok && done < size;) {
        const ssize_t n = ::write(out.get(), text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(out.get()) == 0;
    ok = ::close(out.release()) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

std::string readFileUpTo(const std::string& path, size_t limit) {
    // Grown as the bytes come, not cleared to the limit first: a small file is then read
    // without touching (and faulting in) a page per 4 KiB of a large buffer.
    std::string text;
    sysbase::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return text;
    char piece[16384];
    while (text.size() < limit) {
        const ssize_t n = ::read(in.get(), piece, std::min(sizeof piece, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(piece, static_cast<size_t>(n));
    }
    return text;
}

unsigned long long getDiskFreeSpace(const char* path) {
    struct statvfs fs {};
    if (_empty(path) || ::statvfs(path, &fs) != 0) return 0;
    return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

} // namespace _Util
