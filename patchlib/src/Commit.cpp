#include "Commit.h"

#include "FsUtil.h"
#include "expapply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>
#include <system_error>
#include <thread>

namespace hovpatch {
namespace {

constexpr char kJournalMagic[8] = {'H', 'O', 'V', 'J', 'R', 'N', 'L', '1'};
constexpr const char* kJournal = "journal";

size_t depth(const std::string& p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

void putU64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t getU64(const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[i]);
    return v;
}

int setMeta(int fd, const Meta& meta) {
    timespec times[2] = {{meta.mtimeSec, static_cast<long>(meta.mtimeNsec)},
                         {meta.mtimeSec, static_cast<long>(meta.mtimeNsec)}};
    if (::fchmod(fd, meta.mode & 0777) != 0 || ::futimens(fd, times) != 0) return EXAPATCH_SET_ATTRIB_FAILED;
    return EXAPATCH_SUCCESS;
}

// Flushes what the commit changed: the folders whose entries it renamed, removed or
// created, the folders and the unchanged files (those marked in `keepSet`) whose mode
// and time it set, and the root. On several threads, whose waits the file system serves
// with one commit.
int flushCommitted(int root, const Manifest& m, const std::vector<char>& keepSet, std::string& why) {
    std::set<std::string> dirSet;
    std::vector<std::string> keep;
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const Entry& e = m.entries[i];
        const size_t slash = e.path.rfind('/');
        dirSet.insert(slash == std::string::npos ? std::string() : e.path.substr(0, slash));
        if (e.newType == NodeType::Dir) dirSet.insert(e.path);
        if (keepSet[i]) keep.push_back(e.path);
    }
    std::vector<std::string> dirs(dirSet.begin(), dirSet.end());
    std::atomic<size_t> failed{0};
    std::atomic<bool> unopened{false};
    const int err = forEachAtOnce(keep.size() + dirs.size(), [&](size_t k) {
        const bool isDir = k >= keep.size();
        const std::string& path = isDir ? dirs[k - keep.size()] : keep[k];
        std::string leaf;
        Fd fd;
        if (path.empty()) {
            fd = Fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
        } else if (Fd parent = openParent(root, path, false, leaf)) {
            fd = Fd(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (isDir ? O_DIRECTORY : 0)));
        }
        // A folder the patch removed is recorded in its parent, which is flushed too.
        if (!fd && isDir && (errno == ENOENT || errno == ENOTDIR)) return 0;
        if (fd && flushToDisk(fd.get())) return 0;
        if (!fd && errno == EACCES) {
            unopened = true;  // its mode forbids reading: flushed with the whole file system
            return 0;
        }
        failed = k;
        return errno ? errno : EIO;
    });
    if (err) {
        const size_t k = failed;
        const std::string& path = k >= keep.size() ? dirs[k - keep.size()] : keep[k];
        why = "cannot flush \"" + (path.empty() ? std::string(".") : path) + "\": " + std::strerror(err);
        return EXAPATCH_WRITE_FAILED;
    }
    if (unopened && !syncFileSystem(root)) {
        why = std::string("cannot flush \".\": ") + std::strerror(errno);
        return EXAPATCH_WRITE_FAILED;
    }
    return EXAPATCH_SUCCESS;
}

} // namespace

KillSwitch::KillSwitch() {
    const char* v = std::getenv("HOV_EXPAPPLY_TEST_KILL");
    if (!v) return;
    if (std::strncmp(v, "commit:", 7) == 0) m_commit = true;
    else if (std::strncmp(v, "stage:", 6) != 0) return;
    m_after = std::strtol(std::strchr(v, ':') + 1, nullptr, 10);
}

void KillSwitch::step(bool commit) {
    if (m_after < 0 || commit != m_commit) return;
    if (++m_count >= m_after) ::raise(SIGKILL);
}

std::string stagedName(size_t index) { return "f" + std::to_string(index); }

std::string oldName(size_t index) { return "x" + std::to_string(index); }

bool writeJournal(int stageFd, const std::string& manifestBytes, uint64_t dataSize, const Hash& patchId) {
    std::string j(kJournalMagic, sizeof kJournalMagic);
    j.append(reinterpret_cast<const char*>(patchId.data()), patchId.size());
    putU64(j, dataSize);
    putU64(j, manifestBytes.size());
    j += manifestBytes;
    Hash sum = Sha256::of(j.data(), j.size());
    j.append(reinterpret_cast<const char*>(sum.data()), sum.size());

    // Written in place, not renamed into it: one commit of the file system's journal
    // fewer. A crash part way leaves it damaged, which its checksum shows, and the
    // commit only starts once it is whole on the disk.
    Fd fd(::openat(stageFd, kJournal, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !writeFull(fd.get(), j.data(), j.size()) || ::fsync(fd.get()) != 0) return false;
    return ::fsync(stageFd) == 0;
}

JournalState readJournal(int stageFd, Manifest& m, Hash& patchId, std::string& why) {
    Fd fd(::openat(stageFd, kJournal, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? JournalState::Absent : JournalState::Damaged;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 88 || static_cast<uint64_t>(st.st_size) > kMaxManifestSize + 88)
        return JournalState::Damaged;
    std::string j(static_cast<size_t>(st.st_size), '\0');
    if (!readFull(fd.get(), j.data(), j.size())) return JournalState::Damaged;
    Hash sum = Sha256::of(j.data(), j.size() - 32);
    if (std::memcmp(j.data(), kJournalMagic, 8) != 0 || std::memcmp(sum.data(), j.data() + j.size() - 32, 32) != 0)
        return JournalState::Damaged;
    std::memcpy(patchId.data(), j.data() + 8, 32);
    uint64_t dataSize = getU64(j.data() + 40);
    uint64_t len = getU64(j.data() + 48);
    if (len != j.size() - 88) return JournalState::Damaged;
    if (decodeManifest(std::string_view(j).substr(56, len), dataSize, m, why) != EXAPATCH_SUCCESS)
        return JournalState::Damaged;
    return JournalState::Valid;
}

int runCommit(int root, const Manifest& m, KillSwitch& kill, std::string& why, bool resumed) {
    const std::string stage(kStagingName);
    Fd stageFd(::openat(root, stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stageFd) {
        why = "staging folder missing";
        return EXAPATCH_FILE_MANIPULATION_FAILED;
    }
    const auto& es = m.entries;
    std::vector<size_t> order(es.size());
    std::iota(order.begin(), order.end(), 0);
    auto fail = [&](int code, const std::string& what, const std::string& path) {
        why = what + " \"" + path + "\": " + std::strerror(errno);
        return code;
    };
    std::string leaf;

    // 1. Old files and links that leave or give way to a folder. They move into the
    //    staging folder, which is removed at the end with all it holds: freeing a file's
    //    blocks can take milliseconds, and that removal does many at once.
    for (size_t i = 0; i < es.size(); ++i) {
        const Entry& e = es[i];
        if (e.oldType != NodeType::File && e.oldType != NodeType::Link) continue;
        if (e.newType == NodeType::File || e.newType == NodeType::Link) continue;
        Fd parent = openParent(root, e.path, false, leaf);
        struct stat st;
        if (!parent || ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;  // already gone
        if (::renameat(parent.get(), leaf.c_str(), stageFd.get(), oldName(i).c_str()) != 0 &&
            ::unlinkat(parent.get(), leaf.c_str(), 0) != 0)
            return fail(EXAPATCH_DELETE_FAILED, "cannot delete", e.path);
        kill.step(true);
    }
    // 2. Old folders, deepest first. One that still holds files the patch does not
    //    know about stays (checked beforehand when something else takes its place).
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return depth(es[a].path) > depth(es[b].path); });
    for (size_t i : order) {
        const Entry& e = es[i];
        if (e.oldType != NodeType::Dir || e.newType == NodeType::Dir) continue;
        Fd parent = openParent(root, e.path, false, leaf);
        struct stat st;
        if (!parent || ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
            if ((errno == ENOTEMPTY || errno == EEXIST) && e.newType == NodeType::None) continue;
            return fail(EXAPATCH_UNABLE_TO_REMOVE_DIRECTORY, "cannot remove folder", e.path);
        }
        kill.step(true);
    }
    // 3. New folders, parents first.
    std::reverse(order.begin(), order.end());
    for (size_t i : order) {
        const Entry& e = es[i];
        if (e.newType != NodeType::Dir || e.oldType == NodeType::Dir) continue;
        Fd parent = openParent(root, e.path, false, leaf);
        if (!parent) return fail(EXAPATCH_UNABLE_TO_CREATE_DIRECTORY, "cannot open the parent of", e.path);
        if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0) {
            struct stat st;
            if (errno != EEXIST || ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode))
                return fail(EXAPATCH_UNABLE_TO_CREATE_DIRECTORY, "cannot create folder", e.path);
        }
        kill.step(true);
    }
    // 4. Staged files and links move into place; a staged name already gone was moved
    //    by an earlier run of this commit.
    for (size_t i = 0; i < es.size(); ++i) {
        const Entry& e = es[i];
        if (!(e.newType == NodeType::Link || (e.newType == NodeType::File && e.source != Source::Keep))) continue;
        const std::string staged = stagedName(i);
        struct stat st;
        if (::fstatat(stageFd.get(), staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Fd parent = openParent(root, e.path, false, leaf);
        // A second name for the old file in the staging folder keeps the rename from
        // freeing its blocks; the removal of the folder does that. A failure here only
        // leaves that work to the rename.
        if (parent && e.oldType == NodeType::File)
            ::linkat(parent.get(), leaf.c_str(), stageFd.get(), oldName(i).c_str(), 0);
        if (!parent || ::renameat(stageFd.get(), staged.c_str(), parent.get(), leaf.c_str()) != 0)
            return fail(EXAPATCH_RENAME_FAILED, "cannot move into place", e.path);
        kill.step(true);
    }
    // The old files' second names are all that keeps their blocks now; freeing those
    // takes long and need not wait for the flushes below (the journal redoes nothing
    // that needs them), so it runs beside them. What it leaves, the removal of the
    // staging folder does.
    std::vector<std::string> old;
    for (size_t i = 0; i < es.size(); ++i)
        if ((es[i].oldType == NodeType::File || es[i].oldType == NodeType::Link) && es[i].source != Source::Keep)
            old.push_back(oldName(i));
    auto freeOld = [&old, dir = stageFd.get()] {
        forEachAtOnce(old.size(), [&](size_t i) {
            ::unlinkat(dir, old[i].c_str(), 0);
            return 0;
        });
    };
    std::thread freeing;
    try {
        freeing = std::thread(freeOld);
    } catch (const std::system_error&) {
        // Then the removal of the staging folder frees them.
    }
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{freeing};
    // 5. Mode and time of unchanged files, then of folders, deepest first, now that
    //    nothing inside them changes any more.
    //    An unchanged file that already has them is left alone and needs no flush; one
    //    an interrupted commit may have set, without flushing it, is flushed.
    std::vector<char> keepSet(es.size(), 0);
    for (size_t i = 0; i < es.size(); ++i) {
        const Entry& e = es[i];
        if (e.newType != NodeType::File || e.source != Source::Keep) continue;
        Fd parent = openParent(root, e.path, false, leaf);
        Fd fd(parent ? ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
        struct stat st;
        if (fd && !resumed && ::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) == (e.meta.mode & 0777) &&
            st.st_mtim.tv_sec == e.meta.mtimeSec && st.st_mtim.tv_nsec == static_cast<long>(e.meta.mtimeNsec))
            continue;
        if (!fd || setMeta(fd.get(), e.meta) != EXAPATCH_SUCCESS)
            return fail(EXAPATCH_SET_ATTRIB_FAILED, "cannot set mode or time of", e.path);
        keepSet[i] = 1;
    }
    std::reverse(order.begin(), order.end());
    for (size_t i : order) {
        const Entry& e = es[i];
        if (e.newType != NodeType::Dir) continue;
        Fd parent = openParent(root, e.path, false, leaf);
        Fd fd(parent ? ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
        if (!fd || setMeta(fd.get(), e.meta) != EXAPATCH_SUCCESS)
            return fail(EXAPATCH_SET_ATTRIB_FAILED, "cannot set mode or time of", e.path);
    }
    kill.step(true);
    // Everything must be on disk before the journal that could redo it goes away.
    if (int rc = flushCommitted(root, m, keepSet, why)) return rc;
    if (::unlinkat(stageFd.get(), kJournal, 0) != 0 && errno != ENOENT)
        return fail(EXAPATCH_DELETE_FAILED, "cannot remove the journal in", stage);
    if (freeing.joinable()) freeing.join();
    stageFd.reset();
    if (int e = removeTree(root, stage)) {
        errno = e;
        return fail(EXAPATCH_DELETE_FAILED, "cannot remove", stage);
    }
    if (m.hasRootMeta && setMeta(root, m.rootMeta) != EXAPATCH_SUCCESS)
        return fail(EXAPATCH_SET_ATTRIB_FAILED, "cannot set mode or time of", ".");
    return EXAPATCH_SUCCESS;
}

} // namespace hovpatch
