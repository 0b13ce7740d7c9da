#include "TreeScan.h"

#include "FsUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace hovpatch {
namespace {

Meta metaOf(const struct stat& st) {
    return Meta{static_cast<uint32_t>(st.st_mode & 0777), st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

bool scanDir(int dirfd, const std::string& rel, Tree& tree, std::string& why) {
    int fd = ::dup(dirfd);
    std::unique_ptr<DIR, int (*)(DIR*)> d(fd >= 0 ? ::fdopendir(fd) : nullptr, ::closedir);
    if (!d) {
        if (fd >= 0) ::close(fd);
        why = "cannot list " + tree.root + "/" + rel + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (rel.empty() && n == kStagingName) continue;
        names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string path = rel.empty() ? n : rel + "/" + n;
        if (!isSafeRelPath(path)) {
            why = "unsupported file name: " + path;
            return false;
        }
        struct stat st;
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = "cannot read " + tree.root + "/" + path + ": " + std::strerror(errno);
            return false;
        }
        Node node;
        node.meta = metaOf(st);
        if (S_ISREG(st.st_mode)) {
            node.type = NodeType::File;
            node.size = static_cast<uint64_t>(st.st_size);
        } else if (S_ISLNK(st.st_mode)) {
            node.type = NodeType::Link;
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t len = ::readlinkat(dirfd, n.c_str(), target.data(), target.size());
            if (len < 0 || static_cast<size_t>(len) >= target.size()) {
                why = "cannot read link " + tree.root + "/" + path;
                return false;
            }
            target.resize(static_cast<size_t>(len));
            const char* fault = nullptr;
            if (!isSafeLinkTarget(path, target, &fault)) {
                why = "link " + path + " -> " + target + " " + fault;
                return false;
            }
            node.linkTarget = std::move(target);
        } else if (S_ISDIR(st.st_mode)) {
            node.type = NodeType::Dir;
        } else {
            why = "unsupported file type (not a file, link or folder): " + path;
            return false;
        }
        tree.nodes.emplace(path, node);
        if (node.type == NodeType::Dir) {
            Fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                why = "cannot open " + tree.root + "/" + path + ": " + std::strerror(errno);
                return false;
            }
            if (!scanDir(sub.get(), path, tree, why)) return false;
        }
    }
    return true;
}

} // namespace

bool scanTree(const std::string& root, Tree& tree, std::string& why) {
    tree = Tree{};
    tree.root = root;
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = "cannot open folder " + root + ": " + std::strerror(errno);
        return false;
    }
    tree.rootMeta = metaOf(st);
    return scanDir(fd.get(), "", tree, why);
}

} // namespace hovpatch
