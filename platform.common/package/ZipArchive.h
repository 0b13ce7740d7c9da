#pragma once
// A ZIP archive read through its central directory: the classic and the ZIP64 end records,
// ZIP64 extra fields, the Info-ZIP Unicode path field, and the local header in front of
// each entry's data. Sizes and checksums come from the central directory only, so entries
// written with data descriptors (streamed archives) need nothing else.
#include "NoUIToolkit.h"
#include "ZipDestination.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Launcher::PatchApply {

struct ZipEntryInfo {
    std::string name;        // the Unicode path field's name when it matches the stored one
    uint16_t madeBy = 0;     // high byte: the host system that wrote the entry
    uint16_t flags = 0;      // bit 0: encrypted
    uint16_t method = 0;     // 0 stored, 8 deflated
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t localOffset = 0; // of the local header, in the file
    uint32_t external = 0;

    unsigned host() const { return madeBy >> 8; }
};

class ZipArchive {
public:
    enum Status { OK, NOT_AN_ARCHIVE, DAMAGED_DIRECTORY };

    // Called before every read with the span about to be read; false fails the read. A
    // package fetched piecemeal (a sparse file filled by range requests) brings the span in
    // here. Set before open(); reads then happen on one thread at a time.
    using Fetcher = std::function<bool(uint64_t offset, size_t size)>;
    void setFetcher(Fetcher fetch) { m_fetch = std::move(fetch); }
    // Keeps only the entries whose name (as entries() would give it) `keep` accepts; the
    // rest of the directory is read and checked but not held, so the memory follows what
    // the caller wants, not what the directory claims: each accepted name is held once
    // (its first entry), however often the directory repeats it. Set before open().
    using Filter = std::function<bool(const std::string& name)>;
    void setFilter(Filter keep) { m_keep = std::move(keep); }

    // Opens the file and reads the whole central directory.
    Status open(const char* path);

    const std::vector<ZipEntryInfo>& entries() const { return m_entries; }
    uint64_t fileSize() const { return m_size; }
    // Where the central directory starts in the file: every entry's data lies before it.
    uint64_t directoryStart() const { return m_directoryStart; }

    // Where the entry's data starts, after its local header; false when that header is
    // damaged or the data would run past the entries' region of the file.
    bool dataOffset(const ZipEntryInfo& entry, uint64_t& offset) const;

    // Reads exactly `size` bytes at `offset` (any thread); false on an error or a short read.
    bool readAt(void* out, size_t size, uint64_t offset) const;

private:
    // `shift`: the length of anything in front of the archive proper (a self-extracting
    // stub), which every recorded offset leaves out.
    bool _readDirectory(uint64_t size, uint64_t count, uint64_t shift);

    sysbase::Fd m_fd;
    Fetcher m_fetch;
    Filter m_keep;
    uint64_t m_size = 0;
    uint64_t m_directoryStart = 0; // entries' data lies before this
    std::vector<ZipEntryInfo> m_entries;
};

} // namespace Launcher::PatchApply
