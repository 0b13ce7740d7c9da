/*
 * Compares an installed component's folder with its release manifest and puts right what differs.
 * verifyComponent first settles whether a comparison is possible at all, then runs one _Verifier
 * in a fixed order: open the folder, check, list the unlisted items, repair. The check mends
 * modes, folders and links on the spot but only queues files, so the package is opened only when
 * some file needs it. Findings go into the shared VerifyReport, while the returned code only tells
 * a cancelled run from one that ended.
 */
#include "Repair.h"

#include "Catalog.h"

#include "AutoBackupPath.h"
#include "Logger.h"
#include "MainProcess.h"
#include "Manifest.h"
#include "PathResolver.h"
#include "PathRules.h"
#include "RemotePackage.h"
#include "RunStatus.h"
#include "Sha256.h"
#include "sysbase/TreeWalk.h"
#include "Util_File.h"
#include "ZipDestination.h"
#include "ZipEntryReader.h"
#include "ZipHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace Launcher {

using _Util::Logger;
using PatchApply::ZipDestination;

namespace {

// How a repaired file's failure starts when the bytes fetched for it were wrong.

// A read-only folder of the release (0555) takes the repaired item all the same: the
// folder gets its owner's write bit while the item is put in, and its mode back after, as
// an install sets folder modes only once their content is in place. A folder of another
// owner is left as it is (the write then fails and is reported).
class _WritableFolder {
public:
    explicit _WritableFolder(int dirfd) : m_fd(dirfd) {
        struct stat st {};
        if (::fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) || st.st_uid != ::geteuid())
            return;
        // The mask 07777 carries the setgid and sticky bits along: 0555 becomes 0755 for the
        // object's lifetime and 0555 is remembered. m_mode is set only once the change has
        // succeeded, so the destructor undoes nothing that was not done.
        if (::fchmod(dirfd, (st.st_mode & 07777) | S_IWUSR) == 0) m_mode = st.st_mode & 07777;
    }
    ~_WritableFolder() {
        if (m_mode) ::fchmod(m_fd, *m_mode);
    }
    // A copy would put the mode back when the first of the two dies, while the other still needs
    // the folder writable.
    _WritableFolder(const _WritableFolder&) = delete;
    _WritableFolder& operator=(const _WritableFolder&) = delete;

private:
    // Borrowed: the destructor uses it but does not close it, so it has to stay open longer than
    // this object.
    int m_fd;
    std::optional<mode_t> m_mode; // the mode to put back
};

using _Util::Catalog::format;

// Reads errno at the moment of the call, so it belongs right after the call that failed, before
// another one overwrites the value.
std::string _error() { return std::strerror(errno); }

// Keeps the permission bits alone: a st_mode of 0100644 gives "0644".
std::string _octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 0777);
    return text;
}

// One run over one component. open() has to succeed first, since the folder of each entry is
// reached through m_out. The manifest and the report are held by reference, and m_pending points
// into the manifest, so both have to outlive the verifier.
class _Verifier {
public:
    _Verifier(UPDATE type, const Manifest& manifest, const std::string& install, VerifyReport& report)
        : m_type(type), m_manifest(manifest), m_install(install), m_report(report) {}

    bool open() { return m_out.open(m_install.c_str()); }
    // The launcher's own file inside the folder (the version record), never reported.
    void setOwnFile(const std::string& path) { m_ownFile = path; }
    RESULT_CODE check();
    void listUnlisted();
    // SUCCESS does not mean that each file was restored: what could not be is in the report's
    // failed list.
    RESULT_CODE repair(const CUpdateINFO::Item& package);

private:
    // A file that check() found wrong. `why` is that finding, and it becomes the start of the
    // item's line in the report whether the repair works or not.
    struct Pending {
        const ManifestEntry* entry;
        std::string why;
    };

    // Only the first part of the path counts: "windows/a/b" is kept because of "windows",
    // "windows2/a" is not. For a path without a slash find() gives npos, and substr() then yields
    // the whole path.
    bool _isKept(const std::string& path) const {
        return m_type == UPDATE_APP_GAME && kKeptGameItems.count(path.substr(0, path.find('/'))) != 0;
    }
    // The folder holding the entry (made where missing, never through a link); -1 with
    // `why` set when there is none.
    int _parent(const ManifestEntry& e, std::string& leaf, std::string& why);
    // These three work on the last name relative to the open parent folder, as _parent found it,
    // so the full path is not resolved again between the steps.
    void _folder(const ManifestEntry& e, int dirfd, const std::string& leaf);
    void _link(const ManifestEntry& e, int dirfd, const std::string& leaf);
    void _file(const ManifestEntry& e, int dirfd, const std::string& leaf);
    void _fix(const ManifestEntry& e, const std::string& why) { m_report.repaired.push_back(e.path + " (" + why + ")"); }
    // One line in the failed list is enough to make the report say "NOT whole"; lines in the
    // repaired list do not count against it.
    void _fail(const std::string& path, const std::string& why) { m_report.failed.push_back(path + ": " + why); }
    // Why the entry could not be restored ("" when it was); m_wrongBytes tells whether the
    // package's copy itself was wrong (other mirrors may serve it right).
    std::string _restore(const ManifestEntry& e, const PatchApply::ZipArchive& archive,
                         const PatchApply::ZipEntryInfo& entry, size_t index);
    bool m_wrongBytes = false;

    UPDATE m_type;
    const Manifest& m_manifest;
    std::string m_install;
    std::string m_ownFile;
    VerifyReport& m_report;
    ZipDestination m_out;
    std::vector<std::string_view> m_parts;
    std::vector<Pending> m_pending;
    // A file that is missing or has the wrong size is in the total but is not added to the done
    // bytes, so the shown progress can end below 1.
    int64_t m_doneBytes = 0, m_totalBytes = 0;
};

int _Verifier::_parent(const ManifestEntry& e, std::string& leaf, std::string& why) {
    const char* refused = nullptr;
    pathrules::splitPath(e.path, pathrules::Style::Archive, m_parts, refused); // checked when the manifest was read
    ZipDestination::Status status = ZipDestination::OK;
    // For "a/b/c" there are three parts: the folder of the first two is asked for and "c" becomes
    // the leaf.
    const int dirfd = m_out.parentOf(m_parts, m_parts.size() - 1, status);
    if (dirfd < 0) {
        why = status == ZipDestination::THROUGH_LINK ? std::string(_("a folder on its path is a link (left alone)"))
                                                     : format(_("its folder cannot be made: {error}"), {{"error", _error()}});
        return -1;
    }
    leaf.assign(m_parts.back());
    return dirfd;
}

void _Verifier::_folder(const ManifestEntry& e, int dirfd, const std::string& leaf) {
    struct stat st {};
    // Without following links, a link that leads to a folder counts as a link, so it is replaced
    // below and not taken for the release's folder.
    const bool missing = ::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (!missing && S_ISDIR(st.st_mode)) {
        if ((st.st_mode & 0777) != e.mode && ::fchmodat(dirfd, leaf.c_str(), e.mode, AT_SYMLINK_NOFOLLOW) == 0)
            _fix(e, format(_("mode {old} set to {new}"), {{"old", _octal(st.st_mode)}, {"new", _octal(e.mode)}}));
        return;
    }
    _WritableFolder writable(dirfd);
    // With flags 0 this removes files and links but no folder. Its result needs no test: if the
    // item is still there, mkdirat fails and the failure is reported.
    if (!missing) ::unlinkat(dirfd, leaf.c_str(), 0); // a file or link where the folder belongs
    // The mode is set by a second call because the umask cuts the one given to mkdirat: 0775 under
    // a umask of 022 would end as 0755. A folder that becomes 0555 here still takes its content
    // later, through _WritableFolder.
    if (::mkdirat(dirfd, leaf.c_str(), 0700) != 0 || ::fchmodat(dirfd, leaf.c_str(), e.mode, AT_SYMLINK_NOFOLLOW) != 0) {
        _fail(e.path, format(_("the folder cannot be made: {error}"), {{"error", _error()}}));
        return;
    }
    _fix(e, missing ? _("missing folder made") : _("folder made in place of another item"));
}

void _Verifier::_link(const ManifestEntry& e, int dirfd, const std::string& leaf) {
    char target[4096];
    const ssize_t n = ::readlinkat(dirfd, leaf.c_str(), target, sizeof target);
    // readlinkat adds no terminating zero, so the text is built from its length. It fails with -1
    // for a missing item and for one that is not a link, which the last line of this method uses
    // to choose its wording.
    if (n >= 0 && std::string(target, static_cast<size_t>(n)) == e.target) return;
    struct stat st {};
    const bool missing = ::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (!missing && S_ISDIR(st.st_mode)) {
        // renameat cannot put a link over a folder, and clearing the way would delete whatever the
        // folder holds.
        _fail(e.path, _("a folder stands where the link belongs (left alone)"));
        return;
    }
    // Made beside it and renamed over it, so the place is never empty.
    _WritableFolder writable(dirfd);
    // In the same folder, so the rename stays within one file system. A leftover of that name is
    // removed first, since symlinkat does not replace an existing item.
    const std::string temporary = ".hov-repair.link";
    ::unlinkat(dirfd, temporary.c_str(), 0);
    if (::symlinkat(e.target.c_str(), dirfd, temporary.c_str()) != 0 ||
        ::renameat(dirfd, temporary.c_str(), dirfd, leaf.c_str()) != 0) {
        _fail(e.path, format(_("the link cannot be made: {error}"), {{"error", _error()}}));
        ::unlinkat(dirfd, temporary.c_str(), 0);
        return;
    }
    _fix(e, missing ? _("missing link made") : n >= 0 ? _("wrong link made again") : _("link made in place of a file"));
}

// Tests from cheap to costly: presence, type, size, and only then the digest of the whole content.
// A wrong file is queued for repair(); the mode is corrected here only when the content is right,
// because _restore sets it on the files it writes.
void _Verifier::_file(const ManifestEntry& e, int dirfd, const std::string& leaf) {
    struct stat st {};
    if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        m_pending.push_back({&e, _("missing")});
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        _fail(e.path, _("a folder stands where the file belongs (left alone)"));
        return;
    }
    // A link or another special item. The later rename replaces the item itself and leaves a
    // link's target untouched.
    if (!S_ISREG(st.st_mode)) {
        m_pending.push_back({&e, _("not a file")});
        return;
    }
    // A listed size of 1000 with 900 bytes on disk already proves damage, so the file is queued
    // without being read.
    if (static_cast<uint64_t>(st.st_size) != e.size) {
        m_pending.push_back({&e, format(_("damaged: {size} bytes, not {expected}"),
                                        {{"size", std::to_string(st.st_size)}, {"expected", std::to_string(e.size)}})});
        return;
    }
    // O_NOFOLLOW refuses a link that took the file's place after the fstatat above.
    sysbase::Fd in(::openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    _Util::Sha256Stream digest;
    if (!in.empty()) digest.updateFromFile(in.get(), e.size);
    // Added even when the file could not be opened, so progress moves on by its size either way.
    m_doneBytes += static_cast<int64_t>(e.size);
    Status::setBytes(m_doneBytes, m_totalBytes);
    // The total is 0 when the files to check are all empty or there are none; the test keeps that
    // from being a division by zero.
    if (m_totalBytes > 0) UpdateMainProgress(static_cast<float>(static_cast<double>(m_doneBytes) / static_cast<double>(m_totalBytes)));
    if (in.empty() || !digest.valid() || digest.hexDigest() != e.sha256) {
        m_pending.push_back({&e, in.empty() ? _("unreadable") : _("damaged")});
        return;
    }
    if ((st.st_mode & 0777) != e.mode && ::fchmodat(dirfd, leaf.c_str(), e.mode, AT_SYMLINK_NOFOLLOW) == 0)
        _fix(e, format(_("mode {old} set to {new}"), {{"old", _octal(st.st_mode)}, {"new", _octal(e.mode)}}));
}

RESULT_CODE _Verifier::check() {
    // A pass of its own, with the same filter for kept items as the loop below, so the progress
    // fraction has its full total from the start.
    for (const ManifestEntry& e : m_manifest.entries())
        if (e.type == ManifestEntry::FILE && !_isKept(e.path)) m_totalBytes += static_cast<int64_t>(e.size);
    UpdateMainProgress(0.0f);
    for (const ManifestEntry& e : m_manifest.entries()) {
        // Cancelling takes effect between two items. What was mended before stays mended and is in
        // the report.
        if (isCanceled()) return USERCANCELED;
        if (_isKept(e.path)) continue; // the player's copy wins, as after an update
        // Counted before its folder is looked up, so an item that fails there is among the checked
        // ones too.
        ++m_report.checked;
        std::string leaf, why;
        const int dirfd = _parent(e, leaf, why);
        if (dirfd < 0) {
            _fail(e.path, why);
            continue;
        }
        switch (e.type) {
        case ManifestEntry::DIR: _folder(e, dirfd, leaf); break;
        case ManifestEntry::LINK: _link(e, dirfd, leaf); break;
        case ManifestEntry::FILE: _file(e, dirfd, leaf); break;
        }
    }
    return SUCCESS;
}

void _Verifier::listUnlisted() {
    sysbase::TreeWalk walk;
    walk.visit = [this](const sysbase::TreeItem& item) {
        const std::string& path = item.path;
        const ManifestEntry* listed = m_manifest.find(path);
        // Only a folder of the release is entered. With "bin" listed and "bin/extra" not, "bin" is
        // entered and "bin/extra" is named. A listed file or link gets no line here: if something
        // wrong stands there, check() has already dealt with it.
        if (listed && !_isKept(path))
            return listed->type == ManifestEntry::DIR ? sysbase::Step::Continue : sysbase::Step::Skip;
        // Named once, with whatever it holds.
        if (path != m_ownFile)
            m_report.leftAlone.push_back(format(_isKept(path) ? _("{path} (kept player data)") : _("{path} (not in the release)"),
                                                {{"path", path}}));
        return sysbase::Step::Skip;
    };
    walk.run(m_install);  // what cannot be read is not listed
}

// Unpacks the entry into a temporary file beside the target and takes size and digest on the way.
// The first failure fills `why`, and each later step runs only while `why` is empty, so the rename
// is reached only by a file that matches the manifest and has been flushed to disk.
std::string _Verifier::_restore(const ManifestEntry& e, const PatchApply::ZipArchive& archive,
                                const PatchApply::ZipEntryInfo& entry, size_t index) {
    m_wrongBytes = false;
    std::string leaf, why;
    const int dirfd = _parent(e, leaf, why);
    if (dirfd < 0) return why;
    _WritableFolder writable(dirfd);
    // The entry's index in the package keeps the names apart: entry 12 is written to
    // ".hov-repair.12".
    const std::string temporary = ".hov-repair." + std::to_string(index);
    ::unlinkat(dirfd, temporary.c_str(), 0);
    // O_EXCL insists on a new file, so nothing already standing under that name is written into.
    // Only the owner can open it until the manifest's mode is set at the end.
    sysbase::Fd out(::openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.empty()) return format(_("cannot write beside it: {error}"), {{"error", _error()}});
    _Util::Sha256Stream digest;
    uint64_t written = 0;
    PatchApply::ZipEntryReader reader;
    RESULT_CODE r = reader.read(archive, entry, [&](const unsigned char* data, size_t size) {
        // Splits off the full disk from other write errors. Both codes mark a local failure, which
        // the lines below tell apart from a bad copy in the package.
        if (!PatchApply::writeAll(out.get(), data, size)) return errno == ENOSPC ? NOT_ENOUGH_DISK_FREE_SPACE : FAIL_TO_WRITE_FILE;
        digest.update(data, size);
        written += size;
        return SUCCESS;
    });
    if (r == NOT_ENOUGH_DISK_FREE_SPACE || r == FAIL_TO_WRITE_FILE) why = format(_("cannot write it ({code})"), {{"code", toString(r)}});
    else if (r != SUCCESS) why = format(_("the package's copy cannot be read ({code})"), {{"code", toString(r)}});
    else if (written != e.size || digest.hexDigest() != e.sha256) why = _("the package's copy does not match the manifest");
    // A full disk or a failed write says nothing about the package, so another mirror could not
    // help. This is decided before the steps below, and a failed fsync or rename therefore does
    // not ask for a new download either.
    m_wrongBytes = !why.empty() && r != NOT_ENOUGH_DISK_FREE_SPACE && r != FAIL_TO_WRITE_FILE;
    timespec times[2];
    // Set after the last write, which would otherwise move the modification time to now.
    if (why.empty() && PatchApply::entryTime(entry.dosDate, entry.dosTime, times)) ::futimens(out.get(), times);
    // fsync comes before the rename, so a crash cannot leave the final name on content that never
    // reached the disk. release() hands the descriptor over, which lets the result of close be
    // tested and keeps `out` from closing it a second time.
    if (why.empty() && (::fchmod(out.get(), e.mode) != 0 || ::fsync(out.get()) != 0 || ::close(out.release()) != 0))
        why = format(_("cannot write it: {error}"), {{"error", _error()}});
    // Replaces the old item in one step: a reader finds either the old file or the complete new
    // one.
    if (why.empty() && ::renameat(dirfd, temporary.c_str(), dirfd, leaf.c_str()) != 0)
        why = format(_("cannot put it in place: {error}"), {{"error", _error()}});
    // After a failure the temporary file goes and the old item stays as it was.
    if (!why.empty()) ::unlinkat(dirfd, temporary.c_str(), 0);
    return why;
}

RESULT_CODE _Verifier::repair(const CUpdateINFO::Item& package) {
    // With no file queued the package is not opened and nothing is downloaded.
    if (m_pending.empty()) return SUCCESS;
    const char* folder = PathResolver::QBTmpPath();
    _Util::forceDirectory(folder);
    RemotePackage remote;
    Status::setPhase(Phase::DOWNLOADING);
    // Only the entries of the items to repair are held: a directory that claims a million
    // entries costs the time to read it, not the memory.
    std::set<std::string> wanted;
    for (const Pending& p : m_pending) wanted.insert(p.entry->path);
    RESULT_CODE opened = remote.open(package, folder,
                                     [&wanted](const std::string& name) { return wanted.count(Repair::entryPath(name)) != 0; });
    m_report.wholePackage = remote.isWhole();
    // Without a readable package each queued file is reported as failed, with both its own finding
    // and the package's error. The result is still SUCCESS unless the user cancelled, because the
    // check itself did run.
    if (opened != SUCCESS) {
        m_report.fetchedBytes = remote.fetchedBytes();
        for (const Pending& p : m_pending)
            _fail(p.entry->path, format(_("{why}; the package cannot be read ({code})"), {{"why", p.why}, {"code", toString(opened)}}));
        return opened == USERCANCELED ? USERCANCELED : SUCCESS;
    }
    std::map<std::string, size_t> byPath;
    const auto& entries = remote.archive().entries();
    // emplace keeps the first index for a path: if entries 0 and 4 both come out as "a/b", entry 0
    // is used. The names pass through entryPath, as in the filter above, so both sides compare the
    // same form.
    for (size_t i = 0; i < entries.size(); ++i) byPath.emplace(Repair::entryPath(entries[i].name), i);
    for (const Pending& p : m_pending) {
        // Each restored file is complete by itself, so stopping between two items leaves none half
        // written.
        if (isCanceled()) return USERCANCELED;
        const auto found = byPath.find(p.entry->path);
        const PatchApply::ZipEntryInfo* entry = found == byPath.end() ? nullptr : &entries[found->second];
        // The reference has to be bound to some host even without an entry; that host is not
        // consulted, since the next test stops at !entry.
        const PatchApply::ZipHost& host = PatchApply::getZipHost(entry ? entry->host() : 3);
        std::string why;
        // The order matters: the entry is read only once it is known to exist, and prepare()
        // fetches data only when type and size already fit.
        if (!entry || host.isDirectory(entry->external) || host.isSymlink(entry->external))
            why = _("the package holds no such file");
        else if (entry->size != p.entry->size) // the directory is not signed: nothing larger is written
            why = _("the package's entry has another size than the manifest says");
        else if (!remote.prepare(*entry))
            why = isCanceled() ? _("cancelled") : _("it cannot be downloaded");
        else
            why = _restore(*p.entry, remote.archive(), *entry, found->second);
        // Wrong bytes came from a mirror that altered them: the others are asked, and in
        // the end the whole package, whose checksum the signed document names.
        while (!why.empty() && m_wrongBytes && remote.refetch(*entry))
            why = _restore(*p.entry, remote.archive(), *entry, found->second);
        // Joins the finding with the outcome: "missing" becomes "missing, fetched again" in the
        // repaired list, or "missing; it cannot be downloaded" in the failed one.
        if (why.empty()) _fix(*p.entry, format(_("{why}, fetched again"), {{"why", p.why}}));
        else _fail(p.entry->path, format(_("{why}; {more}"), {{"why", p.why}, {"more", why}}));
    }
    // Both values are read after the loop, since fetching an item again may have added bytes or
    // ended in the whole package.
    m_report.fetchedBytes = remote.fetchedBytes();
    m_report.wholePackage = remote.isWhole();
    // The failed list also holds what check() could not mend, so one link blocked by a folder
    // makes this false even when each file was restored.
    remote.close(m_report.failed.empty());
    // The loop looks for a cancel only before each item; one that came during the last item is
    // seen here.
    return isCanceled() ? USERCANCELED : SUCCESS;
}

// Leaves `manifest` filled on SUCCESS. Otherwise the cause is in report.unverifiable and the code
// is passed up, so that the caller can recognise a cancel.
RESULT_CODE _loadManifest(const CUpdateINFO::Item& item, Manifest& manifest, VerifyReport& report) {
    const std::string name = item.localName();
    // The size named by the document is tested before the download, so an oversized manifest is
    // not fetched.
    if (!item.isValid() || name.empty() || item.size > Manifest::kMaxBytes) {
        report.unverifiable = _("the update document names no usable manifest");
        return INVALID_ITEM;
    }
    _Util::forceDirectory(PathResolver::QBTmpPath());
    const std::string path = PathResolver::QBTmpPath(name.c_str(), false);
    const RESULT_CODE got = item.download(path, false);
    if (got != SUCCESS) {
        report.unverifiable = format(_("its manifest cannot be downloaded ({code})"), {{"code", toString(got)}});
        return got;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    // The text is in memory by now. Removing the file before parsing means a refused manifest
    // leaves nothing behind in the temp folder.
    _Util::removeFile(path.c_str());
    std::string why;
    if (!manifest.parse(text.str(), why)) {
        Logger::debug("manifest refused %s : %s", item.url.c_str(), why.c_str());
        report.unverifiable = format(_("its manifest is refused: {why}"), {{"why", why}});
        return INVALID_FILE;
    }
    return SUCCESS;
}

} // namespace

std::string VerifyReport::text() const {
    std::string out;
    const bool game = component == UPDATE_APP_GAME;
    const std::string what = version.empty() ? std::string(game ? _("The game") : _("The game loader"))
                                             : format(game ? _("The game {version}") : _("The game loader {version}"),
                                                      {{"version", version}});
    // Nothing was compared in this case, so the counts below would be meaningless; this single
    // line is the whole text.
    if (!unverifiable.empty())
        return format(_("{component} cannot be verified: {why}"), {{"component", what}, {"why", unverifiable}}) + "\n";
    for (const std::string& line : repaired) out += format(_("repaired: {item}"), {{"item", line}}) + "\n";
    for (const std::string& line : failed) out += format(_("NOT repaired: {item}"), {{"item", line}}) + "\n";
    for (const std::string& line : leftAlone) out += format(_("left alone: {item}"), {{"item", line}}) + "\n";
    out += format(_("{component}: {checked} items checked, {repaired} repaired, {failed} not repaired, {left} left alone"),
                  {{"component", what}, {"checked", std::to_string(checked)}, {"repaired", std::to_string(repaired.size())},
                   {"failed", std::to_string(failed.size())}, {"left", std::to_string(leftAlone.size())}});
    // Tested before the byte count, so a download of the whole package is named as such and not by
    // its size.
    if (wholePackage) out += _("; the server ignores ranges, so the whole package was downloaded");
    else if (fetchedBytes)
        out += format(_("; {bytes} downloaded"), {{"bytes", Status::formatBytes(static_cast<int64_t>(fetchedBytes))}});
    out += whole() ? _(" - whole.") : _(" - NOT whole.");
    out += "\n";
    return out;
}

std::string Repair::entryPath(const std::string& entryName) {
    std::vector<std::string_view> parts;
    const char* why = nullptr;
    // Gives "" both for a refused name and for one without parts.
    if (!pathrules::splitPath(entryName, pathrules::Style::Archive, parts, why) || parts.empty()) return {};
    std::string path;
    for (std::string_view part : parts) path.append(path.empty() ? "" : "/").append(part);
    return path;
}

RESULT_CODE Repair::verifyComponent(UPDATE type, const CUpdateINFO& remote, const CVersionInfo& record,
                                    const std::string& install, VerifyReport& report) {
    // Starts from an empty report, so lines of an earlier run cannot mix with this one.
    report = VerifyReport();
    report.component = type;
    report.version = record.version;
    if (record.version.empty() || install.empty() || !_Util::existsDirectory(install)) {
        report.unverifiable = _("it is not installed (start the launcher without --verify to install it)");
        return SUCCESS;
    }
    // The manifest and the package belong to the published version. Comparing another version with
    // them would report its files as damaged and replace them one by one.
    if (record.version != remote.version) {
        report.unverifiable = format(_("the server publishes version {version} (start the launcher without --verify to "
                                       "update it)"),
                                     {{"version", remote.version}});
        return SUCCESS;
    }
    if (remote.manifest.url.empty()) {
        report.unverifiable = _("the server publishes no manifest for this version");
        return SUCCESS;
    }
    Manifest manifest;
    // Only a cancel goes up as a code. Any other failure ends as SUCCESS, with its cause in the
    // report's unverifiable text.
    if (const RESULT_CODE loaded = _loadManifest(remote.manifest, manifest, report); loaded != SUCCESS)
        return loaded == USERCANCELED ? USERCANCELED : SUCCESS;
    // Declared after the manifest and so destroyed before it, which keeps the verifier's pointers
    // valid.
    _Verifier verifier(type, manifest, install, report);
    if (!verifier.open()) {
        report.unverifiable = format(_("its folder cannot be opened: {error}"), {{"error", _error()}});
        return SUCCESS;
    }
    const std::string folder = _Util::trimSlashes(install) + "/";
    // rfind at position 0 is a prefix test. With the folder "/x/game/", the record
    // "/x/game/v.json" gives "v.json"; the closing slash keeps "/x/game2/v.json" from matching.
    if (record.filePath.rfind(folder, 0) == 0) verifier.setOwnFile(record.filePath.substr(folder.size()));
    Status::setPhase(Phase::VERIFYING);
    if (verifier.check() == USERCANCELED) return USERCANCELED;
    verifier.listUnlisted();
    return verifier.repair(remote.full);
}

} // namespace Launcher
