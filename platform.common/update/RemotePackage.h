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
#include <string>

namespace Launcher {

class RemotePackage {
public:
    RemotePackage() = default;
    ~RemotePackage();
    RemotePackage(const RemotePackage&) = delete;
    RemotePackage& operator=(const RemotePackage&) = delete;

    // Reads the package's central directory; `folder` (ending with "/") holds the files.
    RESULT_CODE open(const CUpdateINFO::Item& package, const std::string& folder);
    const PatchApply::ZipArchive& archive() const { return m_archive; }

    // Brings the entry's local header and data in with one request (nothing when the whole
    // package is here); false when they cannot be fetched.
    bool prepare(const PatchApply::ZipEntryInfo& entry);

    bool isWhole() const { return m_whole; }
    // Bytes received by range requests.
    uint64_t fetchedBytes() const { return m_fetched; }
    // Removes what was fetched; a whole package is kept unless `done` (a later run resumes it).
    void close(bool done);

private:
    bool _ensure(uint64_t offset, uint64_t size);
    RESULT_CODE _openWhole();

    const CUpdateINFO::Item* m_item = nullptr;
    std::string m_sparsePath, m_wholePath;
    PatchApply::_Fd m_sparse;
    std::map<uint64_t, uint64_t> m_have; // start -> end of the spans fetched, merged
    PatchApply::ZipArchive m_archive;
    uint64_t m_fetched = 0;
    RESULT_CODE m_rangeResult = SUCCESS;  // why the last fetch failed
    bool m_whole = false;
};

} // namespace Launcher
