#include "PatchApplyZIP.h"

#include "FileHelpers.h"
#include "Logger.h"
#include "PathRules.h"
#include "RunContext.h"
#include "RunStatus.h"
#include "Util_File.h"
#include "ZipArchive.h"
#include "ZipDestination.h"
#include "ZipEntryReader.h"
#include "ZipHost.h"
#include "ZipRecords.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace Launcher::PatchApply {

namespace {

using _Util::Logger;

// Files are filled by this many threads while the calling thread walks the directory,
// checks names and creates folders, links and the (empty) files in archive order.
constexpr size_t kWorkers = 2;
// Files created ahead of the workers: enough to keep both busy through runs of small files.
constexpr size_t kQueueDepth = 64;
constexpr size_t kNone = ~size_t(0);

uint64_t _room(const std::vector<ZipEntryInfo>& entries, uint64_t block) {
    Room room;
    room.block = block;
    for (const ZipEntryInfo& e : entries) {
        if (!e.name.empty() && e.name.back() == '/') room.addNode();
        else room.addFile(e.size);
    }
    return room.bytes;
}

// A full disk is named as such: the player can act on it, and the download is kept.
RESULT_CODE _writeFailure(int error) {
    return error == ENOSPC || error == EDQUOT ? NOT_ENOUGH_DISK_FREE_SPACE : FAIL_TO_WRITE_FILE;
}


int _dupFd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The first failure in archive order, and the record it sends.
struct _Failure {
    size_t index = kNone;
    RESULT_CODE result = SUCCESS;
    const char* api = nullptr; // null: no record
    std::string fn;
};

// An item an entry created; taken back when an earlier entry fails, so that nothing after
// the failing entry stays (only the workers run ahead of the walk).
struct _Made {
    size_t index;
    sysbase::Fd dir;
    std::string leaf;
    bool folder;
};

// A file created empty by the walk, for a worker to fill.
struct _Job {
    size_t index;
    const ZipEntryInfo* entry;
    const ZipHost* host;
    sysbase::Fd file;
    sysbase::Fd dir;
    std::string leaf;
};

class _Extractor {
public:
    _Extractor(const ZipArchive& archive, const char* dest) : m_archive(archive), m_dest(dest) {}
    ~_Extractor() { _stopWorkers(); }

    bool open() { return m_out.open(m_dest.c_str()); }
    RESULT_CODE run();

private:
    RESULT_CODE _entry(size_t index);
    RESULT_CODE _file(size_t index, const ZipEntryInfo& e, int dirfd, const std::string& leaf, const std::string& path);
    RESULT_CODE _symLink(const ZipEntryInfo& e, int dirfd, const std::string& leaf, const std::string& path, size_t depth);
    RESULT_CODE _makeFolder(size_t index, const ZipEntryInfo& e, int dirfd, const std::string& leaf, const std::string& path);
    RESULT_CODE _clearLeaf(int dirfd, const char* leaf, const std::string& path);
    RESULT_CODE _refuse(size_t index, const char* why);
    void _remember(size_t index, int dirfd, const std::string& leaf, bool folder);

    void _work();
    RESULT_CODE _fill(ZipEntryReader& reader, _Job& job);
    void _fail(size_t index, RESULT_CODE result, const char* api, const std::string& fn);
    bool _failed();
    void _stopWorkers();
    void _progress(uint64_t bytes);

    const ZipArchive& m_archive;
    std::string m_dest;
    ZipDestination m_out;
    ZipEntryReader m_reader; // link targets, read by the walk itself
    std::vector<std::string_view> m_parts;
    // Every path unpacked so far, and whether it was a folder.
    std::unordered_map<std::string, bool> m_seen;
    FolderAttributes m_folders;
    std::deque<_Made> m_made;

    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_wake;  // a job or the end for the workers
    std::condition_variable m_space; // room in the queue for the walk
    std::deque<_Job> m_queue;
    std::set<size_t> m_inFlight;
    bool m_closing = false;
    _Failure m_failure;
    std::mutex m_progressMutex;
    uint64_t m_totalBytes = 0; // of every file and link
    uint64_t m_doneBytes = 0;
};

void _Extractor::_fail(size_t index, RESULT_CODE result, const char* api, const std::string& fn) {
    std::lock_guard lock(m_mutex);
    if (index >= m_failure.index) return;
    m_failure = _Failure {index, result, api, fn};
}

bool _Extractor::_failed() {
    std::lock_guard lock(m_mutex);
    return m_failure.index != kNone;
}

RESULT_CODE _Extractor::_refuse(size_t index, const char* why) {
    const std::string& name = m_archive.entries()[index].name;
    Logger::debug("unzip refuses entry %s : %s", name.substr(0, kNameMax).c_str(), why);
    _fail(index, FAIL_TO_UNZIP, "_checkEntryName", name.substr(0, kNameMax));
    return FAIL_TO_UNZIP;
}

void _Extractor::_remember(size_t index, int dirfd, const std::string& leaf, bool folder) {
    {
        // Items below every entry still being written can no longer be taken back.
        std::lock_guard lock(m_mutex);
        const size_t oldest = m_inFlight.empty() ? index : *m_inFlight.begin();
        while (!m_made.empty() && m_made.front().index < oldest) m_made.pop_front();
    }
    m_made.push_back(_Made {index, sysbase::Fd(_dupFd(dirfd)), leaf, folder});
}

// Removes what stands at an entry's place: an empty folder, a file or a link (never
// followed). A folder that cannot be removed is left and reported.
RESULT_CODE _Extractor::_clearLeaf(int dirfd, const char* leaf, const std::string& path) {
    switch (leafKind(dirfd, leaf)) {
    case LeafKind::NONE: return SUCCESS;
    case LeafKind::FOLDER:
        if (::unlinkat(dirfd, leaf, AT_REMOVEDIR) == 0) return SUCCESS;
        Logger::debug("\n\t- exists directory to write file : %s", path.c_str());
        return FAIL_TO_REMOVE_DIRECTORY;
    case LeafKind::OTHER: ::unlinkat(dirfd, leaf, 0); return SUCCESS;
    }
    return SUCCESS;
}

// The fraction of the whole archive's content written so far. With files filled side by
// side, a fraction per entry would make the bar jump between them.
void _Extractor::_progress(uint64_t bytes) {
    if (bytes == 0) return;
    // One report at a time, and none once the run is cancelled: the last fraction shown is
    // where the run stopped.
    std::lock_guard lock(m_progressMutex);
    m_doneBytes += bytes;
    if (m_totalBytes > 0 && !isCanceled()) {
        Status::setBytes(static_cast<int64_t>(std::min(m_doneBytes, m_totalBytes)), static_cast<int64_t>(m_totalBytes));
        UpdateMainProgress(static_cast<float>(static_cast<double>(std::min(m_doneBytes, m_totalBytes)) /
                                              static_cast<double>(m_totalBytes)));
    }
}

RESULT_CODE _Extractor::_file(size_t index, const ZipEntryInfo& e, int dirfd, const std::string& leaf,
                              const std::string& path) {
    // Always a new file: an old file or link at the place is replaced, never written
    // through, and O_NOFOLLOW stops a link that appears in between.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    sysbase::Fd out(::openat(dirfd, leaf.c_str(), kFlags, 0666));
    if (out.empty() && errno == EEXIST) {
        if (RESULT_CODE r = _clearLeaf(dirfd, leaf.c_str(), path); r != SUCCESS) return r;
        out.reset(::openat(dirfd, leaf.c_str(), kFlags, 0666));
    }
    if (out.empty()) {
        const int error = errno;
        Logger::debug("[_unZipCurrentFile] fs.open exception!! %s", std::strerror(error));
        return error == ENOSPC || error == EDQUOT ? NOT_ENOUGH_DISK_FREE_SPACE : FAIL_TO_OPEN_FILE;
    }
    _remember(index, dirfd, leaf, false);
    _Job job {index, &e, &getZipHost(e.host()), std::move(out), sysbase::Fd(_dupFd(dirfd)), leaf};
    std::unique_lock lock(m_mutex);
    m_space.wait(lock, [&] { return m_queue.size() < kQueueDepth; });
    m_inFlight.insert(index);
    m_queue.push_back(std::move(job));
    m_wake.notify_one();
    return SUCCESS;
}

RESULT_CODE _Extractor::_fill(ZipEntryReader& reader, _Job& job) {
    const int fd = job.file.get();
    const ZipEntryInfo& e = *job.entry;
    RESULT_CODE r = reader.read(m_archive, e, [&](const unsigned char* data, size_t size) {
        if (!writeAll(fd, data, size)) {
            const int error = errno; // before logging touches it
            Logger::debug("[_unZipCurrentFile] fs.write exception!! %s", std::strerror(error));
            return _writeFailure(error);
        }
        _progress(size);
        return SUCCESS;
    });
    if (r != SUCCESS) return r;
    timespec times[2];
    if (entryTime(e.dosDate, e.dosTime, times)) ::futimens(fd, times);
    if (const mode_t mode = job.host->getFileAttr(e.external) & 0777) ::fchmod(fd, mode);
    if (::close(job.file.release()) != 0) {
        const int error = errno;
        Logger::debug("[_unZipCurrentFile] fs.write exception!! %s", std::strerror(error));
        return _writeFailure(error);
    }
    return SUCCESS;
}

void _Extractor::_work() {
    ZipEntryReader reader;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_closing || !m_queue.empty(); });
        if (m_queue.empty()) return;
        _Job job = std::move(m_queue.front());
        m_queue.pop_front();
        // An entry after the first failure is not written; the walk takes its file back.
        const bool skip = job.index > m_failure.index;
        lock.unlock();
        m_space.notify_one();
        RESULT_CODE r = skip ? SUCCESS : _fill(reader, job);
        // Only what this entry created goes: its partial file.
        if (r != SUCCESS) ::unlinkat(job.dir.get(), job.leaf.c_str(), 0);
        if (r != SUCCESS) _fail(job.index, r, r == USERCANCELED ? nullptr : "_unZipCurrentFile", job.entry->name);
        job.file.reset();
        lock.lock();
        m_inFlight.erase(job.index);
    }
}

void _Extractor::_stopWorkers() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_workers) t.join();
    m_workers.clear();
}

RESULT_CODE _Extractor::_symLink(const ZipEntryInfo& e, int dirfd, const std::string& leaf, const std::string& path,
                                 size_t depth) {
    const size_t index = static_cast<size_t>(&e - m_archive.entries().data());
    if (e.size >= kLinkTargetMax) return _refuse(index, "link target too long");
    std::string target;
    RESULT_CODE r = m_reader.read(m_archive, e, [&](const unsigned char* data, size_t size) {
        target.append(reinterpret_cast<const char*>(data), size);
        _progress(size);
        return SUCCESS;
    });
    if (r != SUCCESS) return r;
    if (const char* why = pathrules::linkTargetFault(target, depth)) return _refuse(index, why);

    int made = ::symlinkat(target.c_str(), dirfd, leaf.c_str());
    if (made != 0 && errno == EEXIST) {
        if ((r = _clearLeaf(dirfd, leaf.c_str(), path)) != SUCCESS) return r;
        made = ::symlinkat(target.c_str(), dirfd, leaf.c_str());
    }
    if (made != 0) {
        Logger::debug("[_unZipCurrentSymLink] symlink exception!! %s", std::strerror(errno));
        return FAIL_TO_OPEN_FILE;
    }
    _remember(index, dirfd, leaf, false);
    // The link's own time; its mode means nothing and its target is not ours to change.
    timespec times[2];
    if (entryTime(e.dosDate, e.dosTime, times)) ::utimensat(dirfd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return SUCCESS;
}

RESULT_CODE _Extractor::_makeFolder(size_t index, const ZipEntryInfo& e, int dirfd, const std::string& leaf,
                                    const std::string& path) {
    int made = ::mkdirat(dirfd, leaf.c_str(), 0777);
    const bool fresh = made == 0;
    if (made != 0 && errno == EEXIST) {
        if (leafKind(dirfd, leaf.c_str()) == LeafKind::FOLDER) {
            made = 0;
        } else {
            ::unlinkat(dirfd, leaf.c_str(), 0);
            made = ::mkdirat(dirfd, leaf.c_str(), 0777);
        }
    }
    if (made != 0) {
        Logger::debug("unzip cannot create folder %s : %s", path.c_str(), std::strerror(errno));
        return FAIL_TO_CREATE_DIRECTORY;
    }
    if (fresh) _remember(index, dirfd, leaf, true);
    m_folders.note(m_parts, e.dosDate, e.dosTime, getZipHost(e.host()).getFileAttr(e.external) & 0777);
    return SUCCESS;
}

RESULT_CODE _Extractor::_entry(size_t index) {
    const ZipEntryInfo& e = m_archive.entries()[index];
    if (e.name.size() > kNameMax) return _refuse(index, "name longer than 1024 bytes");
    const std::string_view name(e.name);

    const ZipHost& host = getZipHost(e.host());
    const bool isLink = host.isSymlink(e.external);
    const bool endsWithSeparator = !name.empty() && (name.back() == '/' || name.back() == '\\');
    const bool isFolder = !isLink && (host.isDirectory(e.external) || endsWithSeparator);

    const char* why = nullptr;
    if (!pathrules::splitPath(name, pathrules::Style::Archive, m_parts, why)) return _refuse(index, why);
    if (m_parts.empty()) return isFolder ? SUCCESS : _refuse(index, "empty name");
    if (endsWithSeparator && !isFolder) return _refuse(index, "link name ends with a separator");
    // One path, one entry: tools differ on which of two same-named entries wins, so an
    // archive holding both does not say what to install. A folder may be named again.
    std::string key;
    for (std::string_view part : m_parts) key.append(part).push_back('/');
    if (const auto [seen, fresh] = m_seen.try_emplace(std::move(key), isFolder); !fresh && !(isFolder && seen->second))
        return _refuse(index, "entry listed twice");

    const std::string path = m_dest + e.name;
    const size_t depth = m_parts.size() - 1;
    ZipDestination::Status status = ZipDestination::OK;
    const int dirfd = m_out.parentOf(m_parts, depth, status);
    if (status == ZipDestination::THROUGH_LINK) return _refuse(index, "path goes through a symbolic link");
    const std::string leaf(m_parts.back());

    RESULT_CODE r = SUCCESS;
    if (dirfd < 0) {
        Logger::debug("[_unZipCurrentFile] fs.open exception!! %s", std::strerror(errno));
        r = isFolder ? FAIL_TO_CREATE_DIRECTORY : FAIL_TO_OPEN_FILE;
    } else if (isFolder) {
        r = _makeFolder(index, e, dirfd, leaf, path);
    } else {
        r = isLink ? _symLink(e, dirfd, leaf, path, depth) : _file(index, e, dirfd, leaf, path);
    }
    if (r != SUCCESS && r != FAIL_TO_UNZIP) {
        const bool record = r != USERCANCELED && r != FAIL_TO_REMOVE_DIRECTORY;
        _fail(index, r, record ? (isFolder ? "forceDirectory" : "_unZipCurrentFile") : nullptr, e.name);
    }
    return r;
}

RESULT_CODE _Extractor::run() {
    for (size_t i = 0; i < kWorkers; ++i) m_workers.emplace_back([this] { _work(); });
    const auto& entries = m_archive.entries();
    for (const ZipEntryInfo& e : entries) m_totalBytes += e.size;
    for (size_t i = 0; i < entries.size() && !_failed(); ++i) {
        if (isCanceled()) {
            _fail(i, USERCANCELED, nullptr, {});
            break;
        }
        _entry(i);
    }
    _stopWorkers();

    if (m_failure.index == kNone) {
        m_folders.apply(m_out);
        // A cancel that came while the last files were written still ends the run here.
        return isCanceled() ? USERCANCELED : SUCCESS;
    }
    // Entries after the failing one may have been started: take back what they made.
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
        if (it->index > m_failure.index) ::unlinkat(it->dir.get(), it->leaf.c_str(), it->folder ? AT_REMOVEDIR : 0);
    if (m_failure.api) _sendUnzipError(toString(m_failure.result), m_failure.api, m_failure.fn.c_str());
    return m_failure.result;
}

} // namespace

bool roomToUnpack(const std::string& zipFile, uint64_t block, uint64_t& bytes) {
    ZipArchive archive;
    if (archive.open(zipFile.c_str()) != ZipArchive::OK) return false;
    bytes = _room(archive.entries(), block);
    return true;
}

RESULT_CODE unzip(const char* zipFile, const char* dest) {
    if (!zipFile || !*zipFile || !dest || !*dest) return INVALID_PARAM;

    ZipArchive archive;
    const ZipArchive::Status opened = archive.open(zipFile);
    if (opened == ZipArchive::NOT_AN_ARCHIVE) {
        _sendOpenFail(zipFile, _Util::fileSize(zipFile));
        return FAIL_TO_OPEN_ZIP_FILE;
    }
    if (opened == ZipArchive::DAMAGED_DIRECTORY) {
        Logger::debug("unzip: the central directory of %s is damaged", zipFile);
        _sendUnzipError("UNZ_BADZIPFILE", "centralDirectory", nullptr);
        return FAIL_TO_UNZIP;
    }

    Room needed;
    needed.add(_room(archive.entries(), fileSystemBlock(dest)));
    needed.add(kSpareBytes);
    if (RESULT_CODE r = checkDiskFreeSpace(dest, needed.bytes); r != SUCCESS) return r;

    _Extractor extractor(archive, dest);
    if (!extractor.open()) {
        Logger::debug("unzip cannot open destination %s : %s", dest, std::strerror(errno));
        return FAIL_TO_CREATE_DIRECTORY;
    }
    return extractor.run();
}

} // namespace Launcher::PatchApply
