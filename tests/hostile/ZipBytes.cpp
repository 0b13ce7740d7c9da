/*
 * Assembles a ZIP archive in memory in one pass over the entries. Each entry appends its local
 * header and data to one buffer and its directory record to another; the two are then joined and
 * closed with the end record. Headers are built from the requested claims, while the stored bytes
 * come from the real data, so the two can disagree on purpose. No check rejects odd names or
 * duplicates. Only a zlib failure stops the work, by aborting.
 */
#include "ZipBytes.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace hostile {

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "zlib: %s failed\n", what);
    std::abort();
}

// Emits the low byte first, whatever the byte order of the machine. The wider writers build on it,
// so 0x04034b50 comes out as the bytes 50 4B 03 04.
void le16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& out, uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}
void le64(std::string& out, uint64_t v) {
    le32(out, static_cast<uint32_t>(v));
    le32(out, static_cast<uint32_t>(v >> 32));
}

std::string rawDeflate(const std::string& data) {
    z_stream z {};
    // Negative window bits give a raw deflate stream without zlib header or trailer, which is what
    // ZIP method 8 holds.
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
    // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call can end the
    // stream; the string is then cut to the bytes produced.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) die("deflate");
    return out;
}

constexpr uint32_t kDosTime = (13u << 11) | (45u << 5) | 15u;             // 13:45:30
constexpr uint32_t kDosDate = ((2021u - 1980u) << 9) | (6u << 5) | 15u;  // 2021-06-15

} // namespace

std::string zipBytes(const std::vector<RawEntry>& entries) {
    std::string body, central;
    for (const RawEntry& e : entries) {
        const std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
        const uint64_t size = e.declaredSize >= 0 ? static_cast<uint64_t>(e.declaredSize) : e.data.size();
        // Computed over the real uncompressed data, even when the declared size differs. The XOR
        // below flips fixed bits, so the result is certain to be a wrong checksum.
        uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        if (!e.trueCrc) crc ^= 0x5A5A5A5Au;
        // 0xFFFFFFFF itself counts as too large, because in a 32-bit size field that value means
        // "look in the ZIP64 field".
        const bool zip64 = size >= 0xFFFFFFFFull;
        const uint32_t method = e.deflate ? 8 : 0;
        // Taken before this entry is appended, so it points at its local header. After a stored
        // one-byte entry named a.txt, the next offset is 30 + 5 + 1 = 36.
        const uint32_t offset = static_cast<uint32_t>(body.size());

        le32(body, 0x04034b50);
        le16(body, zip64 ? 45 : 20);
        le16(body, 0);
        le16(body, method);
        le16(body, kDosTime);
        le16(body, kDosDate);
        le32(body, crc);
        le32(body, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(stored.size()));
        le32(body, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
        le16(body, static_cast<uint32_t>(e.name.size()));
        // The extra field takes 20 bytes: a 2-byte tag, a 2-byte length and two 8-byte sizes,
        // uncompressed first.
        le16(body, zip64 ? 20 : 0);
        body += e.name;
        if (zip64) {
            le16(body, 0x0001);
            le16(body, 16);
            le64(body, size);
            le64(body, stored.size());
        }
        body += stored;

        le32(central, 0x02014b50);
        le16(central, (3u << 8) | (zip64 ? 45u : 20u));
        le16(central, zip64 ? 45 : 20);
        le16(central, 0);
        le16(central, method);
        le16(central, kDosTime);
        le16(central, kDosDate);
        le32(central, crc);
        le32(central, static_cast<uint32_t>(stored.size()));
        le32(central, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
        le16(central, static_cast<uint32_t>(e.name.size()));
        // Only 12 bytes here, since the compressed size above keeps its real value and just the
        // uncompressed size moves to the ZIP64 field.
        le16(central, zip64 ? 12 : 0);
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        // The mode goes in the upper half, where readers look when the host byte is 3.
        le32(central, e.unixMode << 16);
        le32(central, offset);
        central += e.name;
        if (zip64) {
            le16(central, 0x0001);
            le16(central, 8);
            le64(central, size);
        }
    }
    std::string out = body + central;
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    le16(out, static_cast<uint32_t>(entries.size()));
    le16(out, static_cast<uint32_t>(entries.size()));
    le32(out, static_cast<uint32_t>(central.size()));
    // The directory starts right after the entries, so its offset equals the length of body.
    le32(out, static_cast<uint32_t>(body.size()));
    le16(out, 0);
    return out;
}

} // namespace hostile
