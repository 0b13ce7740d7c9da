/*
 * Finds a ZIP archive's central directory from the end of the file and turns it into a list of
 * entries. open() locates the end record, prefers its ZIP64 counterpart when there is one, works
 * out how far the offsets are shifted, and hands over to _readDirectory(), which walks the records
 * through a sliding window. File content is read through readAt(), which first lets an optional
 * fetch hook provide the range. dataOffset() relies on the directory start found by open(), so it
 * can be used only after that.
 */
#include "ZipArchive.h"
#include "ZipFormat.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace Launcher::PatchApply {

namespace {

using namespace zipformat;

constexpr size_t kMaxComment = 0xFFFF;

// The central directory in order, through one window that is refilled as it is walked,
// so that a directory of any length is read with large reads and bounded memory.
class _DirectoryReader {
public:
    _DirectoryReader(const ZipArchive& archive, uint64_t start, uint64_t size)
        : m_archive(archive), m_pos(start), m_end(start + size) {}

    // Makes `size` bytes at the current place available; null past the directory's end.
    const unsigned char* need(size_t size) {
        if (size > m_end - m_pos) return nullptr;
        // The window is reloaded from the current place when the wanted bytes are not wholly
        // inside it, as with a 46-byte record that begins 16 bytes before the window's end. A
        // reload overwrites the buffer, so pointers from earlier calls must no longer be used.
        if (m_pos < m_windowStart || m_pos + size > m_windowStart + m_windowLength) {
            const size_t length = static_cast<size_t>(std::min<uint64_t>(std::max(size, kWindow), m_end - m_pos));
            if (m_window.size() < length) m_window.resize(length);
            if (!m_archive.readAt(m_window.data(), length, m_pos)) return nullptr;
            m_windowStart = m_pos;
            m_windowLength = length;
        }
        return m_window.data() + (m_pos - m_windowStart);
    }
    // Unchecked: callers first call need() for the same size. Going past m_end would make the
    // subtraction in need() wrap.
    void skip(size_t size) { m_pos += size; }
    bool atEnd() const { return m_pos >= m_end; }

private:
    static constexpr size_t kWindow = 1 << 20;
    const ZipArchive& m_archive;
    uint64_t m_pos, m_end;
    std::vector<unsigned char> m_window;
    uint64_t m_windowStart = 0;
    size_t m_windowLength = 0;
};

// Applies the extra fields the reader understands; false when a ZIP64 field is needed and
// missing or short.
bool _readExtra(const unsigned char* extra, size_t length, ZipEntryInfo& e, bool needSize, bool needCompressed,
                bool needOffset, const std::string& storedName) {
    bool zip64Seen = false;
    while (length >= 4) {
        const uint16_t id = le16(extra), size = le16(extra + 2);
        // A field longer than what remains ends the walk. That alone is no error; the result
        // depends on whether a ZIP64 value is still wanted.
        if (size > length - 4) break;
        const unsigned char* data = extra + 4;
        if (id == kZip64Field && !zip64Seen) {
            zip64Seen = true;
            size_t at = 0;
            // The field holds only the values saturated in the record, in fixed order, so `at`
            // advances only for those. If just the offset is needed, it is read from byte 0; if
            // all three are, from byte 16.
            auto take = [&](bool needed, uint64_t& value) {
                if (!needed) return true;
                if (at + 8 > size) return false;
                value = le64(data + at);
                at += 8;
                return true;
            };
            if (!take(needSize, e.size) || !take(needCompressed, e.compressedSize) || !take(needOffset, e.localOffset))
                return false;
            // Marks the values as found for the final return.
            needSize = needCompressed = needOffset = false;
        } else if (id == kUnicodePathField && size >= 5 && data[0] == 1) {
            // Used only when it was written for this very name (its CRC-32 matches).
            const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(storedName.data()), static_cast<uInt>(storedName.size()));
            // The name follows one version byte and four CRC bytes, hence the 5.
            if (le32(data + 1) == static_cast<uint32_t>(crc)) e.name.assign(reinterpret_cast<const char*>(data + 5), size - 5);
        }
        extra += 4 + size;
        length -= 4 + size;
    }
    return !needSize && !needCompressed && !needOffset;
}

} // namespace

// Delivers the whole range or fails. Short reads are continued and interrupted ones repeated,
// while the end of the file counts as failure.
bool ZipArchive::readAt(void* out, size_t size, uint64_t offset) const {
    if (m_fetch && !m_fetch(offset, size)) return false;
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = ::pread(m_fd.get(), bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// NOT_AN_ARCHIVE means that no usable end record was found, DAMAGED_DIRECTORY that the walk behind
// it failed. In the latter case m_entries may hold the entries read up to that point.
ZipArchive::Status ZipArchive::open(const char* path) {
    m_entries.clear();
    m_fd.reset(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (m_fd.empty() || ::fstat(m_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return NOT_AN_ARCHIVE;
    m_size = static_cast<uint64_t>(st.st_size);
    // Also keeps the search below from starting at a wrapped index.
    if (m_size < kEndSize) return NOT_AN_ARCHIVE;
    ::posix_fadvise(m_fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // The end record sits before a comment of at most 64 KiB; the last signature wins.
    const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(m_size, kEndSize + kMaxComment));
    std::vector<unsigned char> tail(tailSize);
    const uint64_t tailStart = m_size - tailSize;
    if (!readAt(tail.data(), tailSize, tailStart)) return NOT_AN_ARCHIVE;
    // One past the last place where a whole end record fits, as the loop steps down before it
    // looks. In a 100-byte file it starts at 79 and tests 78 first, leaving the record's 22 bytes.
    size_t at = tailSize - kEndSize + 1;
    do {
        --at;
    } while (at > 0 && le32(&tail[at]) != kEndSignature);
    // The loop also stops at 0 without a match, so the signature is tested once more.
    if (le32(&tail[at]) != kEndSignature) return NOT_AN_ARCHIVE;
    const unsigned char* end = &tail[at];
    const uint64_t endPos = tailStart + at;
    if (le16(end + 4) != 0 || le16(end + 6) != 0) return NOT_AN_ARCHIVE; // split archives
    uint64_t count = le16(end + 10);
    uint64_t directorySize = le32(end + 12);
    uint64_t directoryOffset = le32(end + 16);
    uint64_t recordPos = endPos; // the first end record: the directory ends right before it

    // The ZIP64 locator, if present, stands directly before the end record and gives the position
    // of the larger one, whose 64-bit values then replace all three read above.
    unsigned char locator[kLocatorSize];
    if (endPos >= kLocatorSize && readAt(locator, kLocatorSize, endPos - kLocatorSize) &&
        le32(locator) == kLocator64Signature) {
        const uint64_t end64Pos = le64(locator + 8);
        unsigned char end64[kEnd64Size];
        if (end64Pos > endPos - kLocatorSize || !readAt(end64, kEnd64Size, end64Pos) || le32(end64) != kEnd64Signature)
            return NOT_AN_ARCHIVE;
        if (le32(end64 + 16) != 0 || le32(end64 + 20) != 0) return NOT_AN_ARCHIVE;
        count = le64(end64 + 32);
        directorySize = le64(end64 + 40);
        directoryOffset = le64(end64 + 48);
        recordPos = end64Pos;
    }
    // Data in front of the archive (a self-extracting stub) shifts every offset alike.
    if (directoryOffset > recordPos || directorySize > recordPos - directoryOffset) return NOT_AN_ARCHIVE;
    // The directory must end where the record begins, and any gap is the shift. With a record at
    // 6300, a size of 300 and a stated offset of 5000, the shift is 1000 and the directory starts
    // at 6000. The check above keeps this from wrapping.
    const uint64_t shift = recordPos - directorySize - directoryOffset;
    m_directoryStart = directoryOffset + shift;
    return _readDirectory(directorySize, count, shift) ? OK : DAMAGED_DIRECTORY;
}

bool ZipArchive::_readDirectory(uint64_t size, uint64_t count, uint64_t shift) {
    _DirectoryReader in(*this, m_directoryStart, size);
    // Each entry takes at least 46 bytes: a count the directory cannot hold is a lie.
    if (count > size / kCentralSize) return false;
    // The count was bounded above by the directory's size (460 bytes allow at most 10), which
    // limits this reservation. With a filter few entries may stay, so nothing is reserved.
    if (!m_keep) m_entries.reserve(static_cast<size_t>(count));
    uint64_t seen = 0;
    std::set<std::string> kept; // with a filter: the names held already
    while (!in.atEnd()) {
        const unsigned char* h = in.need(kCentralSize);
        if (!h || le32(h) != kCentralSignature) return false;
        ZipEntryInfo e;
        e.madeBy = le16(h + 4);
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.dosTime = le16(h + 12);
        e.dosDate = le16(h + 14);
        e.crc = le32(h + 16);
        e.compressedSize = le32(h + 20);
        e.size = le32(h + 24);
        const size_t nameLength = le16(h + 28), extraLength = le16(h + 30), commentLength = le16(h + 32);
        const uint16_t disk = le16(h + 34);
        e.external = le32(h + 38);
        e.localOffset = le32(h + 42);
        // Noted before _readExtra() overwrites the values: a saturated field means that the real
        // one is in the ZIP64 field.
        const bool needSize = e.size == 0xFFFFFFFFu, needCompressed = e.compressedSize == 0xFFFFFFFFu;
        const bool needOffset = e.localOffset == 0xFFFFFFFFu;
        if (disk != 0 && disk != 0xFFFF) return false;
        in.skip(kCentralSize);
        const unsigned char* rest = in.need(nameLength + extraLength);
        if (!rest) return false;
        // Kept apart from e.name, which the Unicode path field may replace while its CRC is
        // checked against this one.
        const std::string stored(reinterpret_cast<const char*>(rest), nameLength);
        e.name = stored;
        if (!_readExtra(rest + nameLength, extraLength, e, needSize, needCompressed, needOffset, stored)) return false;
        in.skip(nameLength + extraLength);
        if (!in.need(commentLength) && commentLength) return false;
        in.skip(commentLength);
        // Added after the ZIP64 value was taken, so both forms of the offset are shifted.
        e.localOffset += shift;
        ++seen;
        // Without a filter every record is listed, duplicates included. With one, the first record
        // of an accepted name wins.
        if (!m_keep) {
            m_entries.push_back(std::move(e));
        } else if (m_keep(e.name) && kept.insert(e.name).second) {
            m_entries.push_back(std::move(e));
        }
    }
    // Writers that count past 65,535 entries without ZIP64 keep only the low 16 bits.
    if (seen != count && (count > 0xFFFF || (seen & 0xFFFF) != count)) return false;
    // For example, 70,000 records with a stated count of 4,464 (70,000 - 65,536) are accepted.
    return true;
}

// The local header has its own name and extra lengths, which may differ from the directory's, so
// it must be read to find the data. A header at 1000 with an 8-byte name and 20 extra bytes gives
// 1000 + 30 + 28 = 1058.
bool ZipArchive::dataOffset(const ZipEntryInfo& entry, uint64_t& offset) const {
    unsigned char h[kLocalSize];
    if (entry.localOffset > m_directoryStart || m_directoryStart - entry.localOffset < kLocalSize ||
        !readAt(h, kLocalSize, entry.localOffset) || le32(h) != kLocalSignature)
        return false;
    const uint64_t start = entry.localOffset + kLocalSize + le16(h + 26) + le16(h + 28);
    // The data must end before the directory starts. Comparing by subtraction avoids overflow with
    // a huge compressed size, and `offset` is set only on success.
    if (start > m_directoryStart || entry.compressedSize > m_directoryStart - start) return false;
    offset = start;
    return true;
}

} // namespace Launcher::PatchApply
