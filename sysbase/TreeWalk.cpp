/*
 * Lists, sorts and visits a folder tree depth first, working from open descriptors rather than
 * full paths. Both run calls clear the last fault and hand an open root to walk, which calls
 * itself for folders the visitor lets it enter. Faults go through fail, whose outcome either lets
 * the loop go on or ends the levels above as well. The fault record is kept in mutable members of
 * a const object, so one TreeWalk must not run on two threads at once.
 */
#include "sysbase/TreeWalk.h"

#include "sysbase/Fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace sysbase {

namespace {

// The names in the folder, without "." and "..": 0 or errno. The listing's own descriptor
// is closed before the content is walked, so a deep tree holds one descriptor a level.
int listNames(int dirfd, std::vector<std::string>& names) {
    // closedir also closes the descriptor it reads from, so the listing gets a duplicate and dirfd
    // stays open for the fstatat and openat calls in walk.
    const int listFd = ::dup(dirfd);
    if (listFd < 0) return errno;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        const int error = errno;
        ::close(listFd);
        return error;
    }
    ::rewinddir(dir);  // the descriptor is shared with dirfd; another walk may have read it
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    // Saved before closedir, which may change errno.
    const int error = errno;
    ::closedir(dir);
    if (error) return error;
    std::sort(names.begin(), names.end());
    return 0;
}

} // namespace

// Only Continue lets the walk go on; Skip, like Stop or a missing handler, records the fault and
// fails.
TreeWalk::Outcome TreeWalk::fail(WalkFault kind, const std::string& path, int error) const {
    if (fault && fault(kind, path, error) == Step::Continue) return Outcome::Done;
    faultPath = path;
    faultKind = kind;
    faultError = error;
    return Outcome::Failed;
}

TreeWalk::Outcome TreeWalk::walk(int dirfd, const std::string& prefix, size_t depth) const {
    std::vector<std::string> names;
    if (const int error = listNames(dirfd, names)) {
        // A prefix "a/b/" is reported as "a/b"; the root's empty prefix stays empty.
        const std::string self = prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
        return fail(WalkFault::List, self, error);
    }
    for (const std::string& name : names) {
        const std::string path = prefix + name;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (const Outcome o = fail(WalkFault::Read, path, errno); o != Outcome::Done) return o;
            continue;
        }
        const TreeItem item{dirfd, name, path, depth, st};
        const Step step = visit ? visit(item) : Step::Continue;
        if (step == Step::Stop) return Outcome::Stopped;
        if (step == Step::Skip || !S_ISDIR(st.st_mode)) continue;
        Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            if (const Outcome o = fail(WalkFault::Open, path, errno); o != Outcome::Done) return o;
            continue;
        }
        // Done moves on to the next sibling, while Stopped and Failed climb through each level
        // unchanged.
        if (const Outcome o = walk(sub.get(), path + "/", depth + 1); o != Outcome::Done) return o;
        if (leave && leave(item) == Step::Stop) return Outcome::Stopped;
    }
    return Outcome::Done;
}

TreeWalk::Outcome TreeWalk::run(int root) const {
    faultPath.clear();
    faultError = 0;
    return walk(root, "", 0);
}

TreeWalk::Outcome TreeWalk::run(const std::string& root) const {
    faultPath.clear();
    faultError = 0;
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(WalkFault::Open, "", errno);
    return walk(fd.get(), "", 0);
}

uint64_t fileBytes(const std::string& root) {
    uint64_t bytes = 0;
    TreeWalk walk;
    walk.visit = [&bytes](const TreeItem& item) {
        if (S_ISREG(item.st.st_mode)) bytes += static_cast<uint64_t>(item.st.st_size);
        return Step::Continue;
    };
    walk.run(root);
    return bytes;
}

bool isFileOrLinkToFile(const TreeItem& item) {
    if (S_ISREG(item.st.st_mode)) return true;
    struct stat target {};
    // Flags of 0 follow the link, so a dangling one fails here and gives false.
    return S_ISLNK(item.st.st_mode) && ::fstatat(item.dirfd, item.name.c_str(), &target, 0) == 0 &&
           S_ISREG(target.st_mode);
}

} // namespace sysbase
