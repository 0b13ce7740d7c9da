/*
 * Turns a folder on disk into a map of nodes keyed by relative path, with the root's own metadata
 * kept apart. scanTree opens the root and hands the walk a visitor; scanItem checks each item and
 * adds its node, or sets the reason and stops the walk. A failed scan can leave the tree partly
 * filled, so its nodes count only when the result is true.
 */
#include "TreeScan.h"

#include "FsUtil.h"
#include "sysbase/TreeWalk.h"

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
    // Keeps the nine rwx bits only: 0100755 becomes 0755, so the file type, setuid, setgid and
    // sticky bits are dropped.
    return Meta{static_cast<uint32_t>(st.st_mode & 0777), st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

// One item of the tree; false with `why` for what the format cannot carry.
bool scanItem(const sysbase::TreeItem& item, Tree& tree, std::string& why) {
    const std::string& path = item.path;
    if (!isSafeRelPath(path)) {
        why = "unsupported file name: " + path;
        return false;
    }
    const struct stat& st = item.st;
    Node node;
    node.meta = metaOf(st);
    if (S_ISREG(st.st_mode)) {
        node.type = NodeType::File;
        node.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
        node.type = NodeType::Link;
        // One byte more than the reported length, because readlinkat cuts a long target without an
        // error. With a size of 5 the buffer holds 6; a result of 6 means the target may be cut,
        // so it is refused.
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t len = ::readlinkat(item.dirfd, item.name.c_str(), target.data(), target.size());
        if (len < 0 || static_cast<size_t>(len) >= target.size()) {
            why = "cannot read link " + tree.root + "/" + path;
            return false;
        }
        // readlinkat adds no terminator; the length it returned sets the string's end.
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
    sysbase::TreeWalk walk;
    walk.visit = [&](const sysbase::TreeItem& item) {
        // Skipped only directly under the root; the same name deeper down is scanned like any
        // other item.
        if (item.depth == 0 && item.name == kStagingName) return sysbase::Step::Skip;
        return scanItem(item, tree, why) ? sysbase::Step::Continue : sysbase::Step::Stop;
    };
    switch (walk.run(fd.get())) {
    case sysbase::TreeWalk::Outcome::Done: return true;
    // The visitor stopped the walk, so scanItem has already filled in the reason.
    case sysbase::TreeWalk::Outcome::Stopped: return false;
    // The walk itself failed, so the message is built below from its fault fields.
    case sysbase::TreeWalk::Outcome::Failed: break;
    }
    const std::string where = tree.root + "/" + walk.faultPath;
    const char* what = walk.faultKind == sysbase::WalkFault::List   ? "cannot list "
                       : walk.faultKind == sysbase::WalkFault::Open ? "cannot open "
                                                                    : "cannot read ";
    why = what + where + ": " + std::strerror(walk.faultError);
    return false;
}

} // namespace hovpatch
