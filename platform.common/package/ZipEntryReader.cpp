/*
 * Turns one archive entry into a run of chunks for a consumer and reports success only when size
 * and CRC-32 both hold. read refuses the entry, passes stored bytes on from m_in, or inflates from
 * m_in into m_out. Chunks are handed over before the CRC is known, so their content is provisional
 * until read returns SUCCESS. Buffers and inflate state are reused between entries, so a reader
 * can serve only one read at a time.
 */
#include "ZipEntryReader.h"

#include "Logger.h"
#include "RunContext.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>

namespace Launcher::PatchApply {

namespace {

using _Util::Logger;

// Compressed bytes per read(2), and decompressed bytes per write(2). Measured on a mixed
// 1 GiB package: 64 to 128 KiB writes kept inflate's output in cache; 256 KiB reads keep
// the requests large while two entries are read at once.
constexpr size_t kInSize = 256 * 1024;
constexpr size_t kOutSize = 128 * 1024;

// Callers get the same code for each kind of damage; only the log tells the reasons apart.
RESULT_CODE _damaged(const ZipEntryInfo& entry, const char* why) {
    Logger::debug("zip entry %s : %s", entry.name.c_str(), why);
    return FAIL_TO_READ_ZIP_ITEM;
}

} // namespace

ZipEntryReader::ZipEntryReader()
    : m_in(new unsigned char[kInSize]), m_out(new unsigned char[kOutSize]), m_state(new inflate_state) {}

// Defined here because the header only declares inflate_state, and unique_ptr needs the complete
// type to delete it.
ZipEntryReader::~ZipEntryReader() = default;

RESULT_CODE ZipEntryReader::read(const ZipArchive& archive, const ZipEntryInfo& entry, const Consumer& consume) {
    uint64_t offset = 0;
    const char* why = nullptr;
    if (entry.flags & 0x1)
        why = "encrypted";
    else if (entry.method != 0 && entry.method != 8)
        why = "unsupported compression method";
    else if (!archive.dataOffset(entry, offset))
        why = "damaged local header";
    if (why) {
        Logger::debug("zip entry %s cannot be opened : %s (method %u)", entry.name.c_str(), why, entry.method);
        return FAIL_TO_OPEN_ZIP_ITEM;
    }
    return entry.method == 0 ? _stored(archive, entry, offset, consume) : _deflated(archive, entry, offset, consume);
}

RESULT_CODE ZipEntryReader::_stored(const ZipArchive& archive, const ZipEntryInfo& entry, uint64_t offset,
                                    const Consumer& consume) {
    if (entry.compressedSize != entry.size) return _damaged(entry, "stored size differs from its size");
    uint32_t crc = 0;
    // An entry of 600 KiB arrives as chunks of 256, 256 and 88 KiB. An empty one skips the loop,
    // never calls the consumer and needs a recorded CRC of 0.
    for (uint64_t left = entry.size; left > 0;) {
        if (isCanceled()) return USERCANCELED;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kInSize));
        if (!archive.readAt(m_in.get(), n, offset)) return _damaged(entry, "read error or archive cut short");
        crc = crc32_gzip_refl(crc, m_in.get(), n);
        if (RESULT_CODE r = consume(m_in.get(), n); r != SUCCESS) return r;
        offset += n;
        left -= n;
    }
    if (isCanceled()) return USERCANCELED;
    return crc == entry.crc ? SUCCESS : _damaged(entry, "CRC mismatch");
}

RESULT_CODE ZipEntryReader::_deflated(const ZipArchive& archive, const ZipEntryInfo& entry, uint64_t offset,
                                      const Consumer& consume) {
    inflate_state& s = *m_state;
    // Clears what the previous entry left behind, and must precede the crc_flag setting, which it
    // would otherwise reset.
    isal_inflate_init(&s);
    s.crc_flag = ISAL_GZIP_NO_HDR; // raw deflate; the CRC-32 of the output is kept in s.crc
    s.avail_in = 0;
    uint64_t leftIn = entry.compressedSize, done = 0;
    for (;;) {
        if (isCanceled()) return USERCANCELED;
        // Refilled only once used up, since next_in points into m_in and an earlier read would
        // overwrite bytes not yet inflated.
        if (s.avail_in == 0 && leftIn > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(leftIn, kInSize));
            if (!archive.readAt(m_in.get(), n, offset)) return _damaged(entry, "read error or archive cut short");
            offset += n;
            leftIn -= n;
            s.next_in = m_in.get();
            s.avail_in = static_cast<uint32_t>(n);
        }
        const uint32_t inBefore = s.avail_in;
        s.next_out = m_out.get();
        s.avail_out = static_cast<uint32_t>(kOutSize);
        if (isal_inflate(&s) < 0) return _damaged(entry, "damaged deflate stream");
        // done never exceeds entry.size, so the subtraction below cannot wrap. With 100 bytes
        // declared and 90 done, producing 11 fails.
        const size_t produced = kOutSize - s.avail_out;
        // More than declared is a lie about the size (a bomb): stop before writing it.
        if (produced > entry.size - done) return _damaged(entry, "more data than its declared size");
        if (produced > 0) {
            if (RESULT_CODE r = consume(m_out.get(), produced); r != SUCCESS) return r;
            done += produced;
        }
        if (s.block_state == ISAL_BLOCK_FINISH) break;
        // A pass that neither consumes nor produces would repeat forever. This happens when the
        // input runs out before the final block ends: avail_in and leftIn are then both 0.
        if (produced == 0 && s.avail_in == inBefore && (leftIn == 0 || s.avail_in != 0))
            return _damaged(entry, "deflate stream ends early");
    }
    if (isCanceled()) return USERCANCELED;
    // Too much data was already refused in the loop, so only a shortfall can remain.
    if (done != entry.size) return _damaged(entry, "less data than its declared size");
    return s.crc == entry.crc ? SUCCESS : _damaged(entry, "CRC mismatch");
}

} // namespace Launcher::PatchApply
