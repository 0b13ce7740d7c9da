/*
 * Writes failures to open or unpack an archive as one-line debug log records, with a null fn
 * logged as empty text.
 */
#include "ZipRecords.h"

#include "Logger.h"

namespace Launcher::PatchApply {

void _sendOpenFail(const char* zipFile, unsigned long long fileSize) {
    _Util::Logger::debug("unzip.openfail fn=%s fnSize=%llu", zipFile, fileSize);
}

void _sendUnzipError(const char* result, const char* api, const char* fn) {
    _Util::Logger::debug("unzipError result=%s api=%s fn=%s", result, api, fn ? fn : "");
}

} // namespace Launcher::PatchApply
