/*
 * Gives the ZIP reader a remote package while fetching only the byte ranges it needs, each written
 * at its own offset in a local file of the package's size. open() picks between ranges and the
 * whole package and must come first, since the other calls use the item it stores. The reader's
 * fetcher and prepare() both end in _ensure(), which looks up the missing spans in m_have and lets
 * _fetch() fill them. m_servedBy remembers which mirror sent each span, so that refetch() can drop
 * those bytes and leave that mirror out.
 */
#include "RemotePackage.h"

#include "DownloadUtil.h"
#include "Logger.h"
#include "Util_File.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace Launcher {

using _Util::Logger;

namespace {

// Room for the local header's extra fields, which may differ from the central ones.
constexpr uint64_t kLocalHeaderSlack = 30 + 1024;

// pwrite may take fewer bytes than given, so the rest is written from where it stopped. A result
// of 0 counts as failure, or the loop would never end.
bool _writeAt(int fd, uint64_t offset, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

RESULT_CODE _openResult(PatchApply::ZipArchive::Status status) {
    switch (status) {
    case PatchApply::ZipArchive::OK: return SUCCESS;
    case PatchApply::ZipArchive::NOT_AN_ARCHIVE: return FAIL_TO_OPEN_ZIP_FILE;
    case PatchApply::ZipArchive::DAMAGED_DIRECTORY: return FAIL_TO_UNZIP;
    }
    return FAIL_TO_UNZIP;
}

} // namespace

// Closing without `done` leaves a whole package on disk. After an explicit close(true) there is
// nothing left to remove here.
RemotePackage::~RemotePackage() { close(false); }

RESULT_CODE RemotePackage::open(const CUpdateINFO::Item& package, const std::string& folder,
                                PatchApply::ZipArchive::Filter keep) {
    // Only the pointer is kept: the caller's item must outlive the calls to prepare() and
    // refetch().
    m_item = &package;
    m_archive.setFilter(std::move(keep));
    const std::string name = package.localName();
    if (!package.isValid() || name.empty()) return INVALID_ITEM;
    m_wholePath = folder + name;
    // Without a size no span can be placed; a package downloaded before is used as it is.
    if (package.size == 0 || _Util::fileSize(m_wholePath.c_str()) == package.size) return _openWhole();

    m_sparsePath = folder + name + ".ranges";
    // Truncating drops bytes of an earlier run, which m_have knows nothing about. ftruncate then
    // gives the file the package's full size, so the reader finds the end of the archive where it
    // expects it.
    m_sparse.reset(::open(m_sparsePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (m_sparse.empty() || ::ftruncate(m_sparse.get(), static_cast<off_t>(package.size)) != 0) {
        Logger::debug("cannot make %s : %s", m_sparsePath.c_str(), std::strerror(errno));
        return errno == ENOSPC || errno == EDQUOT ? NOT_ENOUGH_DISK_FREE_SPACE : FAIL_TO_OPEN_FILE;
    }
    m_archive.setFetcher([this](uint64_t offset, size_t size) { return _ensure(offset, size); });
    const PatchApply::ZipArchive::Status status = m_archive.open(m_sparsePath.c_str());
    // From here on _fetch() may turn to the whole package by itself; before this, open() does so
    // below.
    m_directoryRead = true;
    if (m_rangeResult == FAIL_TO_RESUME_DOWNLOAD) {
        Logger::debug("Ranges are not served: the whole package is fetched - %s", package.url.c_str());
        m_sparse.reset();
        _Util::removeFile(m_sparsePath.c_str());
        m_sparsePath.clear();
        m_have.clear();
        return _openWhole();
    }
    // A failed fetch is reported ahead of the archive status, which would only show it as a
    // damaged archive.
    if (m_rangeResult != SUCCESS) return m_rangeResult;
    return _openResult(status);
}

RESULT_CODE RemotePackage::_openWhole() {
    // Set before the download, so that close(true) also removes the package after a later failure.
    m_whole = true;
    m_archive.setFetcher(nullptr);
    if (const RESULT_CODE got = m_item->download(m_wholePath, true); got != SUCCESS) return got;
    return _openResult(m_archive.open(m_wholePath.c_str()));
}

bool RemotePackage::prepare(const PatchApply::ZipEntryInfo& entry) {
    if (m_whole) return true;
    const uint64_t total = m_item->size;
    // The offset comes from the archive's directory. One past the end is refused, which also keeps
    // the subtraction below from wrapping.
    if (entry.localOffset >= total) return false;
    // The local header's true length is not known yet, so room is added: a 20-byte name and 5000
    // compressed bytes ask for 1054 + 20 + 5000 = 6074 bytes, or up to the package's end if that
    // is nearer.
    const uint64_t wanted = kLocalHeaderSlack + entry.name.size() + entry.compressedSize;
    return _ensure(entry.localOffset, std::min(wanted, total - entry.localOffset));
}

bool RemotePackage::refetch(const PatchApply::ZipEntryInfo& entry) {
    // The whole package passed its checksum: its bytes are the published ones.
    if (m_whole || !m_wholeFd.empty() || m_sparse.empty()) return false;
    const uint64_t total = m_item->size;
    if (entry.localOffset >= total) return false;
    const uint64_t first = entry.localOffset;
    const uint64_t end = first + std::min(kLocalHeaderSlack + entry.name.size() + entry.compressedSize, total - first);
    for (auto it = m_servedBy.begin(); it != m_servedBy.end();) {
        const auto& [start, span] = *it;
        // Spans are half-open. For an entry in [4500, 9000) a fetch of [1000, 5000) overlaps and
        // is dropped whole, not just its last 500 bytes, because the same mirror sent all of it.
        if (start < end && span.first > first) {
            Logger::debug("Bytes %llu-%llu of %s from %s do not match the manifest", static_cast<unsigned long long>(start),
                          static_cast<unsigned long long>(span.first), m_item->url.c_str(), span.second.c_str());
            m_distrusted.insert(span.second);
            _forget(start, span.first);
            // Erased last: `start` and `span` refer into this element.
            it = m_servedBy.erase(it);
        } else {
            ++it;
        }
    }
    // The forgotten spans are gaps again, so this asks for them anew, now without the distrusted
    // mirrors.
    return prepare(entry);
}

void RemotePackage::_forget(uint64_t first, uint64_t end) {
    // The span starting at or before `first` may reach into the range, so the walk begins one step
    // back.
    auto it = m_have.upper_bound(first);
    if (it != m_have.begin()) --it;
    while (it != m_have.end() && it->first < end) {
        const uint64_t start = it->first, stop = it->second;
        if (stop <= first) {
            ++it;
            continue;
        }
        // A span is cut by removing it and putting back what lies outside: forgetting [40, 60) in
        // [0, 100) leaves [0, 40) and [60, 100).
        it = m_have.erase(it);
        if (start < first) m_have.emplace(start, first);
        if (stop > end) {
            m_have.emplace(end, stop);
            break;
        }
    }
}

bool RemotePackage::_fetch(uint64_t first, uint64_t end) {
    // Once the whole package is here, no more ranges are asked for.
    if (!m_wholeFd.empty()) return _copyFromWhole(first, end);
    const int fd = m_sparse.get();
    std::string mirror;
    m_rangeResult = DownloadUtil::downloadRange(
        m_item->url.c_str(), first, end - first,
        [this, fd](uint64_t at, const char* data, size_t length) {
            // Counted on arrival, so bytes of a transfer that fails later are included.
            m_fetched += length;
            return _writeAt(fd, at, data, length);
        },
        &m_distrusted, &mirror);
    if (m_rangeResult == SUCCESS) {
        // Unlike m_have this is not merged, so each span keeps the one mirror it came from.
        m_servedBy[first] = {end, mirror};
        return true;
    }
    // While the directory is read, open() takes the whole package itself. Later, a range no
    // mirror serves (they ignore ranges now, or each one sent wrong bytes) comes from the
    // whole package, whose checksum the document names.
    if (!m_directoryRead || m_rangeResult == USERCANCELED || m_rangeResult == FAIL_TO_WRITE_FILE) return false;
    Logger::debug("Ranges no longer served (%s): the whole package is fetched - %s", toString(m_rangeResult),
                  m_item->url.c_str());
    // Replaces the range error, so a successful download also clears it.
    m_rangeResult = m_item->download(m_wholePath, true);
    if (m_rangeResult != SUCCESS) return false;
    m_wholeFd.reset(::open(m_wholePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (m_wholeFd.empty()) {
        m_rangeResult = FAIL_TO_OPEN_FILE;
        return false;
    }
    return _copyFromWhole(first, end);
}

bool RemotePackage::_copyFromWhole(uint64_t first, uint64_t end) {
    char buffer[64 * 1024];
    for (uint64_t at = first; at < end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, end - at));
        const ssize_t n = ::pread(m_wholeFd.get(), buffer, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the file ends before `end`; stopping here keeps the loop from
        // spinning.
        if (n <= 0 || !_writeAt(m_sparse.get(), at, buffer, static_cast<size_t>(n))) {
            m_rangeResult = FAIL_TO_WRITE_FILE;
            return false;
        }
        at += static_cast<uint64_t>(n);
    }
    return true;
}

// Walks from `offset` to the end of the request, jumping over held spans and fetching the gaps.
// With [0, 100) and [200, 300) held, a request for [50, 250) fetches only [100, 200), after which
// m_have holds the single span [0, 300).
bool RemotePackage::_ensure(uint64_t offset, uint64_t size) {
    if (m_whole || m_sparse.empty()) return true;
    const uint64_t total = m_item->size;
    if (offset >= total) return size == 0;
    // Clipped before adding, so a very large size cannot wrap past the end of the range.
    const uint64_t end = offset + std::min(size, total - offset);
    uint64_t pos = offset;
    while (pos < end) {
        auto next = m_have.upper_bound(pos);
        if (next != m_have.begin()) {
            const auto held = std::prev(next);
            if (held->second > pos) {
                pos = held->second;
                continue;
            }
        }
        // The gap stops at the next held span, so bytes already here are not fetched twice.
        const uint64_t gapEnd = next == m_have.end() ? end : std::min(end, next->first);
        if (!_fetch(pos, gapEnd)) return false;
        // Kept merged, so that a span is found by one look-up.
        auto added = m_have.emplace(pos, gapEnd).first;
        if (added != m_have.begin()) {
            const auto before = std::prev(added);
            if (before->second == pos) {
                before->second = gapEnd;
                m_have.erase(added);
                added = before;
            }
        }
        const auto after = std::next(added);
        // The new span may also touch the one after it; joining both sides keeps neighbouring
        // spans from staying apart.
        if (after != m_have.end() && after->first == added->second) {
            added->second = after->second;
            m_have.erase(after);
        }
        pos = gapEnd;
    }
    return true;
}

void RemotePackage::close(bool done) {
    m_sparse.reset();
    if (!m_sparsePath.empty()) _Util::removeFile(m_sparsePath.c_str());
    m_sparsePath.clear();
    // isWhole() looks at m_wholeFd, so this test must come before the descriptor is reset.
    if (isWhole() && done && !m_wholePath.empty()) _Util::removeFile(m_wholePath.c_str());
    m_wholeFd.reset();
}

} // namespace Launcher
