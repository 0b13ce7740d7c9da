#pragma once
// Writes ZIP archives byte by byte, so that an archive can say what no honest writer
// would: names that leave the folder, duplicate entries, sizes and checksums that lie.
#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

struct RawEntry {
    std::string name;
    std::string data;          // the entry's content before compression
    uint32_t unixMode = 0100644;  // type and permission bits; host byte 3 (Unix)
    bool deflate = false;
    int64_t declaredSize = -1;    // uncompressed size to claim; -1: the true one
    bool trueCrc = true;          // false: a checksum of other bytes
};

// The archive's bytes; sizes above 4 GiB are written as ZIP64 fields.
std::string zipBytes(const std::vector<RawEntry>& entries);

} // namespace hostile
