#pragma once
// A full package on the CDN read entry by entry without downloading it: the bytes the ZIP
// reader asks for (the tail with the central directory, then each wanted entry's local
// header and data) are fetched with range requests into a sparse file of the package's
// size, where the reader finds them at their own offsets. Where the servers ignore ranges
// the whole package is downloaded instead (resumable, as an update does).
#include "NoUIToolkit.h"
#include "UpdateInfo.h"
#include "ZipArchive.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace Launcher {

class RemotePackage {
public:
    RemotePackage() = default;
    ~RemotePackage();
    RemotePackage(const RemotePackage&) = delete;
    RemotePackage& operator=(const RemotePackage&) = delete;

    // Reads the package's central directory; `folder` (ending with "/") holds the files.
    // With `keep`, only the entries it accepts are held (see ZipArchive::setFilter).
    RESULT_CODE open(const CUpdateINFO::Item& package, const std::string& folder,
                     PatchApply::ZipArchive::Filter keep = nullptr);
    const PatchApply::ZipArchive& archive() const { return m_archive; }

    // Brings the entry's local header and data in with one request (nothing when the whole
    // package is here); false when they cannot be fetched. Where the mirrors stop serving
    // ranges midway, the whole package is downloaded and the bytes taken from it.
    bool prepare(const PatchApply::ZipEntryInfo& entry);
    // The entry's bytes did not give the file the manifest names: the mirrors that served
    // them are not asked again, and the entry is fetched anew from the others (in the end
    // from the whole package, checked by its SHA-256). False when nothing else can serve it.
    bool refetch(const PatchApply::ZipEntryInfo& entry);

    // Whether the whole package was downloaded (at the start, or midway).
    bool isWhole() const { return m_whole || !m_wholeFd.empty(); }
    // Bytes received by range requests.
    uint64_t fetchedBytes() const { return m_fetched; }
    // Removes what was fetched; a whole package is kept unless `done` (a later run resumes it).
    void close(bool done);

private:
    bool _ensure(uint64_t offset, uint64_t size);
    // Fills [first, end) of the sparse file: by a range request, else from the whole package.
    bool _fetch(uint64_t first, uint64_t end);
    bool _copyFromWhole(uint64_t first, uint64_t end);
    void _forget(uint64_t first, uint64_t end);
    RESULT_CODE _openWhole();

    const CUpdateINFO::Item* m_item = nullptr;
    std::string m_sparsePath, m_wholePath;
    sysbase::Fd m_sparse;
    std::map<uint64_t, uint64_t> m_have; // start -> end of the spans fetched, merged
    std::map<uint64_t, std::pair<uint64_t, std::string>> m_servedBy; // start -> end, mirror of each fetch
    std::set<std::string> m_distrusted;  // mirrors whose ranges gave wrong bytes
    sysbase::Fd m_wholeFd;           // the whole package, once ranges failed midway
    PatchApply::ZipArchive m_archive;
    uint64_t m_fetched = 0;
    RESULT_CODE m_rangeResult = SUCCESS;  // why the last fetch failed
    bool m_whole = false;
    bool m_directoryRead = false; // open() has read the central directory
};

} // namespace Launcher
