#pragma once
// Unpacking a full package (a ZIP archive) into a component's folder.
#include "NoUIToolkit.h"
#include "_base.h"

#include <cstdint>
#include <string>

namespace Launcher::PatchApply {

// Unpacks every entry of `zipFile` below the folder `dest`: folders, regular files and
// symbolic links, with their modification times and permission bits (a folder's once its
// content is in place). Files are filled by worker threads, each written once in its
// final place. Reports the fraction of the archive's content written so far through
// UpdateMainProgress and stops with USERCANCELED when the run is cancelled; whatever an
// entry after the failing or cancelled one had begun is taken back.
// Entries that would land outside `dest` (absolute or ".." names, writes through a link,
// links pointing outside) end the extraction with FAIL_TO_UNZIP before anything is written
// for them; so does an entry whose path an earlier entry of the archive already used (a
// folder may be named again). Entries unpacked before a failure stay in place.
RESULT_CODE unzip(const char* zipFile, const char* dest);

// The room unpacking `zipFile` takes on a disk of `block`-byte blocks (see Room), from its
// central directory; false when that cannot be read.
bool roomToUnpack(const std::string& zipFile, uint64_t block, uint64_t& bytes);

// Kept free beyond what an unpack or a download takes: version records, the log, folders.
constexpr uint64_t kSpareBytes = uint64_t{16} << 20;
inline RESULT_CODE unzip(const std::string& zipFile, const std::string& dest) {
    return unzip(zipFile.c_str(), dest.c_str());
}

} // namespace Launcher::PatchApply
