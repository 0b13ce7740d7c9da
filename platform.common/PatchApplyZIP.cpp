#include "PatchApplyZIP.h"

#include "FileHelpers.h"
#include "Logger.h"
#include "MainProcess.h"
#include "RunStatus.h"
#include "Util.h"
#include "Util_File.h"
#include "ZipDestination.h"
#include "ZipFileIO.h"
#include "ZipHost.h"
#include "ZipRecords.h"

#include <unzip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace Launcher::PatchApply {

namespace {

using _Util::Logger;

// Bytes asked of the decompressor per read; each read becomes one write(2). Cancellation
// and progress are checked at every read. Measured on a mixed 1 GiB package: 1 KiB reads
// spent their time in calls, while 256 KiB no longer stayed in cache between inflate and
// write; 64 to 128 KiB were best.
constexpr unsigned kReadSize = 128 * 1024;
// Entry names longer than this are refused rather than cut.
constexpr size_t kNameBuffer = 1024;
// Link targets are read whole; anything longer than a path can be is refused.
constexpr size_t kLinkTargetMax = 4096;
// Free space demanded beyond the unpacked size.
constexpr unsigned long long kSpareBytes = 104857600ULL;

using _Unzip = _Util::_TSmartPtrEX<unzFile, int (*)(unzFile)>;

// The open entry; closed without a CRC verdict when reading stops early.
class _UnzipItem {
public:
    explicit _UnzipItem(unzFile zip) : m_zip(zip) {}
    ~_UnzipItem() {
        if (m_zip) unzCloseCurrentFile(m_zip);
    }
    _UnzipItem(const _UnzipItem&) = delete;
    _UnzipItem& operator=(const _UnzipItem&) = delete;
    // Closes the fully read entry: minizip compares the CRC here.
    int close() { return unzCloseCurrentFile(std::exchange(m_zip, nullptr)); }

private:
    unzFile m_zip;
};

std::string _codeName(int code) {
    switch (code) {
    case UNZ_ERRNO: return "UNZ_ERRNO";
    case UNZ_END_OF_LIST_OF_FILE: return "UNZ_END_OF_LIST_OF_FILE";
    case UNZ_PARAMERROR: return "UNZ_PARAMERROR";
    case UNZ_BADZIPFILE: return "UNZ_BADZIPFILE";
    case UNZ_INTERNALERROR: return "UNZ_INTERNALERROR";
    case UNZ_CRCERROR: return "UNZ_CRCERROR";
    default: return "[" + std::to_string(code) + "]";
    }
}

RESULT_CODE _reportUnzipError(int code, const char* api) {
    if (code == UNZ_OK) return SUCCESS;
    _sendUnzipError(_codeName(code).c_str(), api, nullptr);
    return FAIL_TO_UNZIP;
}

// The sizes are the archive's claim: a sum that wrapped around would pass any free-space
// check, so it stops at the largest total the check can still add its spare bytes to.
unsigned long long _totalUncompressed(unzFile zip) {
    constexpr unsigned long long kMaxTotal = ~0ULL - kSpareBytes;
    unsigned long long total = 0;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        unz_file_info64 info {};
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        total = info.uncompressed_size > kMaxTotal - total ? kMaxTotal : total + info.uncompressed_size;
    }
    return total;
}

// The entry's date as local time; the year field has been seen both as years since 1900
// and as the full year, and both are accepted. Entries of a package mostly share a few
// dates, and mktime reads the time zone each call, so the last answer is kept.
bool _entryTime(const tm_unz& date, timespec times[2]) {
    thread_local tm_unz s_lastDate {};
    thread_local time_t s_lastStamp = -1;
    if (s_lastStamp != static_cast<time_t>(-1) && std::memcmp(&date, &s_lastDate, sizeof date) == 0) {
        times[0] = times[1] = timespec {s_lastStamp, 0};
        return true;
    }
    struct tm t {};
    t.tm_sec = static_cast<int>(date.tm_sec);
    t.tm_min = static_cast<int>(date.tm_min);
    t.tm_hour = static_cast<int>(date.tm_hour);
    t.tm_mday = static_cast<int>(date.tm_mday);
    t.tm_mon = static_cast<int>(date.tm_mon);
    t.tm_year = static_cast<int>(date.tm_year < 1901 ? date.tm_year : date.tm_year - 1900);
    t.tm_isdst = -1;
    const time_t stamp = ::mktime(&t);
    if (stamp == static_cast<time_t>(-1)) return false;
    s_lastDate = date;
    s_lastStamp = stamp;
    times[0] = times[1] = timespec {stamp, 0};
    return true;
}

// A full disk is named as such: the player can act on it, and the download is kept.
RESULT_CODE _writeFailure(int error) {
    return error == ENOSPC || error == EDQUOT ? NOT_ENOUGH_DISK_FREE_SPACE : FAIL_TO_WRITE_FILE;
}

bool _writeAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One archive being unpacked: the reusable buffers and the destination's open folders.
class _Extractor {
public:
    _Extractor(unzFile zip, const char* dest) : m_zip(zip), m_dest(dest), m_buffer(new unsigned char[kReadSize]) {}

    bool open() { return m_out.open(m_dest.c_str()); }
    RESULT_CODE extractCurrent();

private:
    template <class Consumer>
    RESULT_CODE _unZipCurrent(Consumer&& consume);
    RESULT_CODE _unZipCurrentFile(int dirfd, const char* leaf, const std::string& path, bool& created);
    RESULT_CODE _unZipCurrentSymLink(int dirfd, const char* leaf, const std::string& path, size_t depth);
    RESULT_CODE _makeFolder(int dirfd, const char* leaf, const std::string& path);
    RESULT_CODE _clearLeaf(int dirfd, const char* leaf, const std::string& path);
    RESULT_CODE _refuse(const char* why);
    void _progress(unsigned long long done) const {
        if (m_info.uncompressed_size > 0)
            UpdateMainProgress(static_cast<float>(static_cast<double>(done) / static_cast<double>(m_info.uncompressed_size)));
    }

    unzFile m_zip;
    std::string m_dest;
    ZipDestination m_out;
    std::unique_ptr<unsigned char[]> m_buffer;
    std::vector<std::string_view> m_parts;
    // Every path unpacked so far, and whether it was a folder.
    std::unordered_map<std::string, bool> m_seen;
    unz_file_info64 m_info {};
    const ZipHost* m_host = nullptr;
    char m_name[kNameBuffer + 1] = {};
    char m_target[kLinkTargetMax + 1] = {};
};

RESULT_CODE _Extractor::_refuse(const char* why) {
    Logger::debug("unzip refuses entry %s : %s", m_name, why);
    _sendUnzipError(toString(FAIL_TO_UNZIP), "_checkEntryName", m_name);
    return FAIL_TO_UNZIP;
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

template <class Consumer>
RESULT_CODE _Extractor::_unZipCurrent(Consumer&& consume) {
    const int rc = unzOpenCurrentFile(m_zip);
    if (rc != UNZ_OK) {
        Logger::debug("unzOpenCurrentFile ret %d", rc);
        return FAIL_TO_OPEN_ZIP_ITEM;
    }
    _UnzipItem item(m_zip);
    unsigned long long done = 0;
    for (;;) {
        if (isCanceled()) return USERCANCELED;
        const int n = unzReadCurrentFile(m_zip, m_buffer.get(), kReadSize);
        if (n == 0) break;
        if (n < 0) {
            Logger::debug("unzReadCurrentFile ret %d", n);
            return FAIL_TO_READ_ZIP_ITEM;
        }
        if (RESULT_CODE r = consume(m_buffer.get(), static_cast<size_t>(n)); r != SUCCESS) return r;
        done += static_cast<unsigned>(n);
        _progress(done);
    }
    // A stream that ends early or decodes to other bytes must not pass as the entry.
    if (done != m_info.uncompressed_size) {
        Logger::debug("unzReadCurrentFile ret %d", UNZ_BADZIPFILE);
        return FAIL_TO_READ_ZIP_ITEM;
    }
    if (const int closed = item.close(); closed != UNZ_OK) {
        Logger::debug("unzCloseCurrentFile ret %d", closed);
        return FAIL_TO_READ_ZIP_ITEM;
    }
    return SUCCESS;
}

RESULT_CODE _Extractor::_unZipCurrentFile(int dirfd, const char* leaf, const std::string& path, bool& created) {
    // Always a new file: an old file or link at the place is replaced, never written
    // through, and O_NOFOLLOW stops a link that appears in between.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    _Fd out(::openat(dirfd, leaf, kFlags, 0666));
    if (out.empty() && errno == EEXIST) {
        if (RESULT_CODE r = _clearLeaf(dirfd, leaf, path); r != SUCCESS) return r;
        out.reset(::openat(dirfd, leaf, kFlags, 0666));
    }
    if (out.empty()) {
        const int error = errno;
        Logger::debug("[_unZipCurrentFile] fs.open exception!! %s", std::strerror(error));
        return error == ENOSPC || error == EDQUOT ? NOT_ENOUGH_DISK_FREE_SPACE : FAIL_TO_OPEN_FILE;
    }
    created = true;
    const int fd = out.get();
    RESULT_CODE r = _unZipCurrent([fd](const unsigned char* data, size_t size) {
        if (_writeAll(fd, data, size)) return SUCCESS;
        const int error = errno; // before logging touches it
        Logger::debug("[_unZipCurrentFile] fs.write exception!! %s", std::strerror(error));
        return _writeFailure(error);
    });
    if (r != SUCCESS) return r;

    timespec times[2];
    if (_entryTime(m_info.tmu_date, times)) ::futimens(fd, times);
    if (const mode_t mode = m_host->getFileAttr(static_cast<uint32_t>(m_info.external_fa)) & 0777) ::fchmod(fd, mode);
    if (::close(out.release()) != 0) {
        const int error = errno;
        Logger::debug("[_unZipCurrentFile] fs.write exception!! %s", std::strerror(error));
        return _writeFailure(error);
    }
    return SUCCESS;
}

RESULT_CODE _Extractor::_unZipCurrentSymLink(int dirfd, const char* leaf, const std::string& path, size_t depth) {
    if (m_info.uncompressed_size >= kLinkTargetMax) return _refuse("link target too long");
    size_t length = 0;
    RESULT_CODE r = _unZipCurrent([this, &length](const unsigned char* data, size_t size) {
        if (length + size >= kLinkTargetMax) return FAIL_TO_READ_ZIP_ITEM;
        std::memcpy(m_target + length, data, size);
        length += size;
        return SUCCESS;
    });
    if (r != SUCCESS) return r;
    m_target[length] = '\0';
    const char* why = nullptr;
    if (!isContainedLinkTarget(std::string_view(m_target, length), depth, why)) return _refuse(why);

    int made = ::symlinkat(m_target, dirfd, leaf);
    if (made != 0 && errno == EEXIST) {
        if ((r = _clearLeaf(dirfd, leaf, path)) != SUCCESS) return r;
        made = ::symlinkat(m_target, dirfd, leaf);
    }
    if (made != 0) {
        Logger::debug("[_unZipCurrentSymLink] symlink exception!! %s", std::strerror(errno));
        return FAIL_TO_OPEN_FILE;
    }
    // The link's own time; its mode means nothing and its target is not ours to change.
    timespec times[2];
    if (_entryTime(m_info.tmu_date, times)) ::utimensat(dirfd, leaf, times, AT_SYMLINK_NOFOLLOW);
    return SUCCESS;
}

RESULT_CODE _Extractor::_makeFolder(int dirfd, const char* leaf, const std::string& path) {
    int made = ::mkdirat(dirfd, leaf, 0777);
    if (made != 0 && errno == EEXIST) {
        if (leafKind(dirfd, leaf) == LeafKind::FOLDER) {
            made = 0;
        } else {
            ::unlinkat(dirfd, leaf, 0);
            made = ::mkdirat(dirfd, leaf, 0777);
        }
    }
    if (made != 0) {
        Logger::debug("unzip cannot create folder %s : %s", path.c_str(), std::strerror(errno));
        return FAIL_TO_CREATE_DIRECTORY;
    }
    timespec times[2];
    if (_entryTime(m_info.tmu_date, times)) ::utimensat(dirfd, leaf, times, AT_SYMLINK_NOFOLLOW);
    if (const mode_t mode = m_host->getFileAttr(static_cast<uint32_t>(m_info.external_fa)) & 0777)
        ::fchmodat(dirfd, leaf, mode, AT_SYMLINK_NOFOLLOW);
    return SUCCESS;
}

RESULT_CODE _Extractor::extractCurrent() {
    m_info = {};
    const int rc = unzGetCurrentFileInfo64(m_zip, &m_info, m_name, sizeof m_name, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return _reportUnzipError(rc, "unzGetCurrentFileInfo");
    if (m_info.size_filename > kNameBuffer) {
        m_name[kNameBuffer] = '\0';
        return _refuse("name longer than 1024 bytes");
    }
    m_name[m_info.size_filename] = '\0';
    const std::string_view name(m_name, m_info.size_filename);

    m_host = &getZipHost(static_cast<unsigned>(m_info.version >> 8) & 0xFF);
    const auto attributes = static_cast<uint32_t>(m_info.external_fa);
    const bool isLink = m_host->isSymlink(attributes);
    const bool endsWithSeparator = !name.empty() && (name.back() == '/' || name.back() == '\\');
    const bool isFolder = !isLink && (m_host->isDirectory(attributes) || endsWithSeparator);

    const char* why = nullptr;
    if (!splitEntryName(name, m_parts, why)) return _refuse(why);
    if (m_parts.empty()) return isFolder ? SUCCESS : _refuse("empty name");
    if (endsWithSeparator && !isFolder) return _refuse("link name ends with a separator");
    // One path, one entry: tools differ on which of two same-named entries wins, so an
    // archive holding both does not say what to install. A folder may be named again.
    std::string key;
    for (std::string_view part : m_parts) key.append(part).push_back('/');
    if (const auto [seen, fresh] = m_seen.try_emplace(std::move(key), isFolder); !fresh && !(isFolder && seen->second))
        return _refuse("entry listed twice");

    const std::string path = m_dest + std::string(name);
    const size_t depth = m_parts.size() - 1;
    ZipDestination::Status status = ZipDestination::OK;
    const int dirfd = m_out.parentOf(m_parts, depth, status);
    if (status == ZipDestination::THROUGH_LINK) return _refuse("path goes through a symbolic link");
    const std::string leaf(m_parts.back());

    RESULT_CODE r = SUCCESS;
    bool created = false;
    if (dirfd < 0) {
        Logger::debug("[_unZipCurrentFile] fs.open exception!! %s", std::strerror(errno));
        r = isFolder ? FAIL_TO_CREATE_DIRECTORY : FAIL_TO_OPEN_FILE;
    } else if (isFolder) {
        r = _makeFolder(dirfd, leaf.c_str(), path);
        if (r == SUCCESS) return SUCCESS;
    } else {
        r = isLink ? _unZipCurrentSymLink(dirfd, leaf.c_str(), path, depth)
                   : _unZipCurrentFile(dirfd, leaf.c_str(), path, created);
        if (r == SUCCESS) return isCanceled() ? USERCANCELED : SUCCESS;
    }

    // Only what this entry created goes: an old item it could not replace stays.
    if (created) ::unlinkat(dirfd, leaf.c_str(), 0);
    if (r != USERCANCELED && r != FAIL_TO_REMOVE_DIRECTORY && r != FAIL_TO_UNZIP)
        _sendUnzipError(toString(r), isFolder ? "forceDirectory" : "_unZipCurrentFile", m_name);
    return r;
}

} // namespace

RESULT_CODE unzip(const char* zipFile, const char* dest) {
    if (!zipFile || !*zipFile || !dest || !*dest) return INVALID_PARAM;

    zlib_filefunc64_def io {};
    _fillReadFunctions(io);
    _Unzip zip(unzOpen2_64(zipFile, &io), unzClose, nullptr);
    unz_global_info64 global {};
    if (!zip || unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        _sendOpenFail(zipFile, _Util::fileSize(zipFile));
        return FAIL_TO_OPEN_ZIP_FILE;
    }

    const unsigned long long total = _totalUncompressed(zip);
    if (RESULT_CODE r = checkDiskFreeSpace(dest, total + kSpareBytes); r != SUCCESS) return r;

    _Extractor extractor(zip, dest);
    if (!extractor.open()) {
        Logger::debug("unzip cannot open destination %s : %s", dest, std::strerror(errno));
        return FAIL_TO_CREATE_DIRECTORY;
    }

    Status::setPhase(Phase::UNPACKING);
    unsigned long long unpacked = 0;
    RESULT_CODE r = _reportUnzipError(unzGoToFirstFile(zip), "unzGoToFirstFile");
    while (r == SUCCESS) {
        if ((r = extractor.extractCurrent()) != SUCCESS) break;
        unz_file_info64 info {};
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK) unpacked += info.uncompressed_size;
        Status::setBytes(static_cast<int64_t>(unpacked), static_cast<int64_t>(total));
        const int next = unzGoToNextFile(zip);
        if (next == UNZ_END_OF_LIST_OF_FILE) break;
        r = _reportUnzipError(next, "unzGoToNextFile");
    }
    return r;
}

} // namespace Launcher::PatchApply
