/*
 * Builds the two error records of package extraction and queues them without a flush, so they wait
 * for the reporter's next send instead of waking its worker.
 */
#include "ZipRecords.h"

#include "LogBuilder.h"

namespace Launcher::PatchApply {

void _sendOpenFail(const char* zipFile, unsigned long long fileSize) {
    RUM::LogFactory::error("unzip.openfail")
        .putValueString("fn", zipFile)
        .putValueLong("fnSize", static_cast<unsigned long>(fileSize))
        .enQueue(false);
}

void _sendUnzipError(const char* result, const char* api, const char* fn) {
    auto record = RUM::LogFactory::error("unzipError");
    record.putValueString("result", result).putValueString("api", api);
    if (fn) record.putValueString("fn", fn);
    record.enQueue(false);
}

} // namespace Launcher::PatchApply
