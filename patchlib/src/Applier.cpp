/*
 * Turns the old tree in a folder into the new one by building the new content in a staging folder
 * and then committing it through a journal. run() drives the steps in a fixed order under a lock
 * on the folder: load the manifest, recover from an interrupted apply, verify, stage, commit. The
 * steps share the decoded manifest, the root descriptor and the progress counters, and report
 * failure as a code with its text in m_why. Until the journal is written a failure drops the
 * staging folder; afterwards the commit can only go forward, if need be in a later run.
 */
#include "Applier.h"

#include "sysbase/TreeWalk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace hovpatch {
namespace {

// Expects a stat taken without following links; otherwise a link would be reported as whatever it
// points to.
NodeType typeOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return NodeType::File;
    if (S_ISLNK(st.st_mode)) return NodeType::Link;
    if (S_ISDIR(st.st_mode)) return NodeType::Dir;
    return static_cast<NodeType>(255);  // anything else never matches
}

const char* typeName(NodeType t) {
    switch (t) {
    case NodeType::None: return "nothing";
    case NodeType::File: return "a file";
    case NodeType::Link: return "a symbolic link";
    case NodeType::Dir: return "a folder";
    }
    // Reached for the value 255 from typeOf, which no case lists.
    return "a special file";
}

} // namespace

int Applier::fail(int code, std::string why) {
    m_why = std::move(why);
    return code;
}

// Takes the reason from errno, so callers holding the error in a variable put it into errno first,
// and nothing that may change errno should come between the failing call and this one.
int Applier::failErrno(int code, const std::string& what, const std::string& path) {
    return fail(code, what + " \"" + path + "\": " + std::strerror(errno));
}

bool Applier::progress(uint64_t units) {
    m_done += units;
    if (!m_opt.callback || !m_opt.reportProgress) return true;
    uint64_t total = m_total ? m_total : 1;
    // The fraction counts in 1/32768 of the total: 300 of 1200 units give 300 * 32768 / 1200 =
    // 8192. The min keeps it at 32768 or below, and a total of 0 was replaced by 1 to avoid
    // dividing by zero.
    auto fraction = static_cast<uint32_t>(std::min<uint64_t>(m_done, total) * 32768 / total);
    // The callback hears only changes of the fraction, so a stop can be answered only then.
    // m_lastFraction starts at ~0u, a value no fraction reaches, so the first report always goes
    // out.
    if (fraction == m_lastFraction) return true;
    m_lastFraction = fraction;
    ExaPatchProgress p{sizeof(ExaPatchProgress), fraction, m_done, m_total};
    int answer = m_opt.callback(EXAPATCH_CALLBACK_PROGRESS, &p, m_opt.userData);
    // Once the commit has begun a stop is ignored, since leaving halfway would leave a mix of old
    // and new files.
    return m_committing || answer != EXAPATCH_CALLBACK_STOP;
}

int Applier::run(const std::string& dir) {
    m_root = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_root) return failErrno(errno == ENOENT ? EXAPATCH_FILE_NOT_FOUND : EXAPATCH_OPEN_FAILED, "cannot open folder", dir);
    // One apply per folder at a time; the lock goes with the descriptor.
    if (::flock(m_root.get(), LOCK_EX | LOCK_NB) != 0) return fail(EXAPATCH_BUSY, "another apply is running in " + dir);

    if (int rc = load()) return rc;
    bool alreadyDone = false;
    if (int rc = recover(); rc == EXAPATCH_ALREADY_PATCHED) alreadyDone = true;
    else if (rc) return rc;
    if (alreadyDone) {
        // The interrupted apply of this same patch has just been finished.
        m_total = 1;
        // One unit out of a total of one gives the full 32768, so the caller sees a finished
        // apply.
        progress(1);
        return EXAPATCH_SUCCESS;
    }
    // Read after recover, so the times put back on failure are those the folder had once any
    // interrupted apply was dealt with.
    struct stat rootBefore;
    if (::fstat(m_root.get(), &rootBefore) != 0) return failErrno(EXAPATCH_GET_ATTRIB_FAILED, "cannot read", dir);
    progress(0);
    int rc = verify();
    if (rc == EXAPATCH_SUCCESS) rc = stage();
    if (rc != EXAPATCH_SUCCESS) {
        discardStage();
        // Creating and removing the staging folder touched the folder's time.
        timespec times[2] = {rootBefore.st_atim, rootBefore.st_mtim};
        ::futimens(m_root.get(), times);
        if (rc == EXAPATCH_INVALID_FILE_FOUND && holdsNewTree()) {
            // An earlier apply of this patch finished, but whoever ran it never learnt so.
            m_why.clear();
            // Reports whatever is left so that the fraction ends full. The min keeps the
            // subtraction from wrapping if m_done has already passed m_total.
            progress(m_total - std::min(m_total, m_done));
            return EXAPATCH_SUCCESS;
        }
        return rc;
    }
    return commit();
}

int Applier::load() {
    const uint64_t size = m_patch.size();
    uint8_t head[kHeaderSize] = {};
    if (size < kHeaderSize) {
        // A short file that still starts with the magic is a patch cut off; anything else is not a
        // patch at all.
        if (size >= sizeof kMagic && m_patch.read(0, head, sizeof kMagic) && std::memcmp(head, kMagic, sizeof kMagic) == 0)
            return fail(EXAPATCH_CORRUPT_PATCH_FILE, "the patch is truncated");
        return fail(EXAPATCH_INVALID_PATCH_FILE, "not a patch file");
    }
    if (!m_patch.read(0, head, kHeaderSize)) return fail(EXAPATCH_READ_FAILED, "cannot read the patch");
    if (int rc = decodeHeader(head, m_header)) {
        return fail(rc, rc == EXAPATCH_INVALID_PATCH_FILE ? "not a patch file"
                        : rc == EXAPATCH_NOT_SUPPORTED    ? "patch format version not supported"
                                                          : "the patch header is damaged");
    }
    // The layout is header, data, manifest, with nothing left over. With 1000 bytes after the
    // header, a dataSize of 700 needs a manifestSize of exactly 300. A dataSize of 1200 is refused
    // by the first test, before the second could wrap around on 1000 - 1200.
    if (m_header.dataSize > size - kHeaderSize || m_header.manifestSize != size - kHeaderSize - m_header.dataSize)
        return fail(EXAPATCH_CORRUPT_PATCH_FILE, "the patch is truncated or has extra bytes");
    m_manifestBytes.assign(m_header.manifestSize, '\0');
    if (!m_patch.read(kHeaderSize + m_header.dataSize, m_manifestBytes.data(), m_manifestBytes.size()))
        return fail(EXAPATCH_READ_FAILED, "cannot read the patch");
    // The hash is checked before decoding, so decodeManifest works only on bytes that match the
    // header.
    if (Sha256::of(m_manifestBytes.data(), m_manifestBytes.size()) != m_header.manifestHash)
        return fail(EXAPATCH_CORRUPT_PATCH_FILE, "the patch manifest is damaged");
    std::string why;
    if (int rc = decodeManifest(m_manifestBytes, m_header.dataSize, m_manifest, why))
        return fail(rc, "bad patch: " + why);
    return EXAPATCH_SUCCESS;
}

int Applier::recover() {
    const std::string stage(kStagingName);
    struct stat st;
    if (::fstatat(m_root.get(), stage.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EXAPATCH_SUCCESS;
    if (S_ISDIR(st.st_mode)) {
        Fd stageFd(::openat(m_root.get(), stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Manifest pending;
        Hash pendingId{};
        std::string why;
        // A valid journal means the earlier apply had reached its commit. It is finished from the
        // journal's own manifest, not m_manifest, because the interrupted patch may be a different
        // one.
        if (stageFd && readJournal(stageFd.get(), pending, pendingId, why) == JournalState::Valid) {
            stageFd.reset();
            m_committing = true;
            int rc = runCommit(m_root.get(), pending, m_kill, why, true);
            m_committing = false;
            if (rc) return fail(rc, "cannot finish an interrupted apply: " + why);
            // If the finished patch was another one, run() goes on and verifies the current patch
            // against the tree just completed.
            return pendingId == m_header.manifestHash ? EXAPATCH_ALREADY_PATCHED : EXAPATCH_SUCCESS;
        }
    }
    // An apply stopped before its commit: its staged content is of no use.
    if (int e = removeTree(m_root.get(), stage)) {
        errno = e;
        return failErrno(EXAPATCH_DELETE_FAILED, "cannot remove the leftovers of an earlier apply", stage);
    }
    return EXAPATCH_SUCCESS;
}

// The tree's shape and the free space; the old files' content is verified while the
// stage fills (stageContent), and always before the commit.
int Applier::verify() {
    // The total is the old bytes to check, the new bytes to stage, one unit per entry and one
    // more. One old file of 600 bytes, 400 staged bytes and two entries make 600 + 400 + 2 + 1 =
    // 1003. Staging reports the first 1000; commit() reports the last 3.
    for (const Base& b : m_manifest.bases) m_total += b.size;
    for (const Entry& e : m_manifest.entries)
        if (isStaged(e)) m_staged += e.newType == NodeType::File ? e.newSize : 0;
    m_total += m_staged + m_manifest.entries.size() + 1;

    if (int rc = verifyTree()) return rc;

    struct statvfs vfs;
    if (::fstatvfs(m_root.get(), &vfs) == 0) {
        // Each entry, and 16 more, is allowed 4096 bytes on top of its content: 1000 staged bytes
        // with 4 entries need 1000 + 4096 * 20 = 82920. If fstatvfs fails, this test is skipped
        // and a full disk shows up when writing.
        const uint64_t need = m_staged + 4096 * (m_manifest.entries.size() + 16);
        const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (free < need)
            return fail(EXAPATCH_INSUFFICIENT_DISK_SPACE,
                        "the patch needs " + std::to_string(need) + " bytes, " + std::to_string(free) + " are free");
    }
    return EXAPATCH_SUCCESS;
}

int Applier::verifyTree() {
    m_byPath.clear();
    // The whole map is built before the checks start, because they look up entries that may come
    // later in the manifest. It points into m_manifest.entries, which must not change while the
    // map is in use.
    for (const Entry& e : m_manifest.entries) m_byPath.emplace(e.path, &e);
    std::set<std::string, std::less<>> knownDirs;
    for (const Entry& e : m_manifest.entries) {
        struct stat st;
        int err = lstatUnder(m_root.get(), e.path, st);
        NodeType have = NodeType::None;
        // If the file "a" becomes a folder and "a/b" is new, looking up "a/b" gives ENOTDIR. That
        // counts as missing, which is what the patch expects.
        if (err == ENOTDIR) {
            // Below something the patch turns into a folder, nothing can exist yet.
            if (e.oldType != NodeType::None || !becomesFolder(e.path))
                return fail(EXAPATCH_INVALID_FILE_FOUND, "a parent of \"" + e.path + "\" is not a folder");
            err = ENOENT;
        }
        if (err && err != ENOENT) {
            errno = err;
            return failErrno(EXAPATCH_GET_ATTRIB_FAILED, "cannot read", e.path);
        }
        if (!err) have = typeOf(st);
        if (have != e.oldType)
            return fail(EXAPATCH_INVALID_FILE_FOUND, "\"" + e.path + "\" is " + typeName(have) + ", the patch expects " +
                                                         typeName(e.oldType));
        if (have == NodeType::File && static_cast<uint64_t>(st.st_size) != e.oldSize)
            return fail(EXAPATCH_INVALID_FILE_FOUND, "\"" + e.path + "\" has another size than the patch expects");
        if (e.newType != NodeType::None) {
            // Parents the patch does not list must already be real folders.
            for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
                // For "a/b/c" this yields "a", then "a/b"; the last component is never taken.
                std::string parent = e.path.substr(0, slash);
                // A parent listed in the patch gets its own check in the outer loop, and knownDirs
                // saves looking up a shared parent again.
                if (m_byPath.count(parent) || knownDirs.count(parent)) continue;
                // This overwrites st, so the tests on the entry itself have to come before this
                // loop.
                if (lstatUnder(m_root.get(), parent, st) != 0 || !S_ISDIR(st.st_mode))
                    return fail(EXAPATCH_INVALID_FILE_FOUND, "\"" + parent + "\" is not a folder");
                knownDirs.insert(parent);
            }
        }
        // A folder that gives way to a file or a link must end up empty, so anything in it that
        // the patch does not remove is a conflict.
        if (e.oldType == NodeType::Dir && e.newType != NodeType::Dir && e.newType != NodeType::None)
            if (int rc = checkOnlyKnownInside(e.path)) return rc;
    }
    return EXAPATCH_SUCCESS;
}

bool Applier::becomesFolder(const std::string& path) const {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        auto it = m_byPath.find(std::string_view(path).substr(0, slash));
        // Only a parent that is not yet a folder counts; below one that already is, ENOTDIR has
        // another cause and stays an error.
        if (it != m_byPath.end() && it->second->oldType != NodeType::Dir && it->second->newType == NodeType::Dir)
            return true;
    }
    return false;
}

int Applier::checkOnlyKnownInside(const std::string& dir) {
    std::string leaf;
    Fd parent = openParent(m_root.get(), dir, false, leaf);
    Fd folder(parent ? ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!folder) return failErrno(EXAPATCH_OPEN_FAILED, "cannot open folder", dir);
    int rc = EXAPATCH_SUCCESS;
    sysbase::TreeWalk walk;
    walk.visit = [&](const sysbase::TreeItem& item) {
        const std::string child = dir + "/" + item.path;
        auto it = m_byPath.find(child);
        // Everything inside must be listed and must go away. If "a" becomes a file, a listed and
        // removed "a/x" passes, while an unlisted "a/y" stops the walk, and the code set here is
        // returned after it.
        if (it == m_byPath.end() || it->second->newType != NodeType::None) {
            rc = fail(EXAPATCH_INVALID_FILE_FOUND, "\"" + child + "\" is in the way of the new tree");
            return sysbase::Step::Stop;
        }
        return it->second->oldType == NodeType::Dir ? sysbase::Step::Continue : sysbase::Step::Skip;
    };
    if (walk.run(folder.get()) == sysbase::TreeWalk::Outcome::Failed) {
        errno = walk.faultError;
        return failErrno(EXAPATCH_OPEN_FAILED,
                         walk.faultKind == sysbase::WalkFault::List ? "cannot list folder" : "cannot open folder",
                         walk.faultPath.empty() ? dir : dir + "/" + walk.faultPath);
    }
    return rc;
}

// Compares every entry with its new state: type, mode, link target, and the size and hash of
// files. Times are not compared. It leaves m_why alone, so when it returns false run() still
// reports the first failure.
bool Applier::holdsNewTree() {
    m_buf.resize(m_opt.bufferSize);
    for (const Entry& e : m_manifest.entries) {
        struct stat st;
        const int err = lstatUnder(m_root.get(), e.path, st);
        // Both errors mean the path does not exist; ENOTDIR comes up when a removed file's parent
        // is no longer a folder.
        if (err && err != ENOENT && err != ENOTDIR) return false;
        if ((err ? NodeType::None : typeOf(st)) != e.newType) return false;
        if (e.newType == NodeType::None) continue;
        if (e.newType != NodeType::Link && (st.st_mode & 07777) != e.meta.mode) return false;
        std::string leaf;
        Fd parent = openParent(m_root.get(), e.path, false, leaf);
        if (!parent) return false;
        if (e.newType == NodeType::Link) {
            // The extra byte exposes a link that grew after the stat: a target of 5 bytes gets a
            // buffer of 6, so a longer one returns 6 instead of being cut to a matching 5.
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(parent.get(), leaf.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) != e.linkTarget.size() || target.compare(0, e.linkTarget.size(), e.linkTarget) != 0)
                return false;
        } else if (e.newType == NodeType::File) {
            if (static_cast<uint64_t>(st.st_size) != e.newSize) return false;
            Fd fd(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) return false;
            Sha256 hash;
            // An empty file skips the loop and is compared by the hash of no bytes.
            for (uint64_t left = e.newSize; left;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, m_buf.size()));
                if (!readFull(fd.get(), m_buf.data(), n)) return false;
                hash.update(m_buf.data(), n);
                left -= n;
            }
            if (hash.finish() != e.newHash) return false;
        }
    }
    return true;
}

int Applier::stage() {
    const std::string stage(kStagingName);
    // mkdirat refuses an existing name, so the stage always starts empty; recover() has cleared
    // any leftovers by now.
    if (::mkdirat(m_root.get(), stage.c_str(), 0700) != 0)
        return failErrno(errno == ENOSPC ? EXAPATCH_DISK_FULL : EXAPATCH_CANT_BUILD_TEMPFILE, "cannot create", stage);
    Fd stageFd(::openat(m_root.get(), stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stageFd) return failErrno(EXAPATCH_CANT_BUILD_TEMPFILE, "cannot open", stage);
    if (int rc = stageLinks(stageFd.get())) return rc;
    if (int rc = stageContent(stageFd.get())) return rc;
    return flushStage(stageFd.get());
}

// The staged files and the staging folder reach the disk before the journal does, so
// that a commit finished after a crash moves whole files into place. Several threads
// flush at once: the file system serves their waits with one commit of its journal.
int Applier::flushStage(int stageFd) {
    const std::vector<Entry>& es = m_manifest.entries;
    // Links stay out of this list, because opening one with O_NOFOLLOW fails.
    std::vector<size_t> files;
    for (size_t i = 0; i < es.size(); ++i)
        if (es[i].newType == NodeType::File && es[i].source != Source::Keep) files.push_back(i);
    std::atomic<size_t> failed{SIZE_MAX};
    std::atomic<bool> unopened{false};
    const int err = forEachAtOnce(files.size(), [&](size_t k) {
        Fd fd(::openat(stageFd, stagedName(files[k]).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd && flushToDisk(fd.get())) return 0;
        // Staged files already carry their final mode, so one with mode 0200, say, may not be
        // opened for reading by its own owner.
        if (!fd && errno == EACCES) {
            unopened = true;  // its mode forbids reading: flushed with the whole file system
            return 0;
        }
        failed = files[k];
        // Zero would count as success, so a failure that left errno at 0 becomes EIO.
        return errno ? errno : EIO;
    });
    if (err) {
        errno = err;
        return failErrno(writeError(), "cannot flush the new version of", es[failed].path);
    }
    if (!(unopened ? syncFileSystem(stageFd) : flushToDisk(stageFd)))
        return failErrno(writeError(), "cannot flush", std::string(kStagingName));
    return EXAPATCH_SUCCESS;
}

int Applier::stageLinks(int stageFd) {
    for (size_t i = 0; i < m_manifest.entries.size(); ++i) {
        const Entry& e = m_manifest.entries[i];
        if (e.newType != NodeType::Link) continue;
        const std::string name = stagedName(i);
        timespec times[2] = {{e.meta.mtimeSec, static_cast<long>(e.meta.mtimeNsec)},
                             {e.meta.mtimeSec, static_cast<long>(e.meta.mtimeNsec)}};
        if (::symlinkat(e.linkTarget.c_str(), stageFd, name.c_str()) != 0)
            return failErrno(writeError(), "cannot create link", e.path);
        // Without AT_SYMLINK_NOFOLLOW the time would be set on the link's target instead of the
        // link.
        if (::utimensat(stageFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return failErrno(EXAPATCH_SET_ATTRIB_FAILED, "cannot set the time of", e.path);
        m_kill.step(false);
        if (!progress(0)) return fail(EXAPATCH_USER_CANCEL, "cancelled");
    }
    return EXAPATCH_SUCCESS;
}

int Applier::commit() {
    const std::string stage(kStagingName);
    Fd stageFd(::openat(m_root.get(), stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The journal is the point of no return. It gets the manifest bytes as well, so that recover()
    // can finish this commit even when the next run is given another patch.
    if (!stageFd || !writeJournal(stageFd.get(), m_manifestBytes, m_header.dataSize, m_header.manifestHash)) {
        // The message is built before discardStage, whose own calls may change errno.
        int rc = failErrno(writeError(), "cannot write the journal in", stage);
        discardStage();
        return rc;
    }
    stageFd.reset();
    m_committing = true;
    std::string why;
    // The staging folder is not discarded on this path: recover() in a later run needs the journal
    // and the staged files to finish.
    if (int rc = runCommit(m_root.get(), m_manifest, m_kill, why)) return fail(rc, why);
    progress(m_total - m_done);
    return EXAPATCH_SUCCESS;
}

// The result is ignored: without a valid journal, whatever remains is removed by recover() in the
// next run.
void Applier::discardStage() { removeTree(m_root.get(), std::string(kStagingName)); }

} // namespace hovpatch
