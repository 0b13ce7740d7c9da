#pragma once
// The telemetry records of package extraction, kept in one place.
#include "NoUIToolkit.h"

namespace Launcher::PatchApply {

// "unzip.openfail": the archive could not be opened.
void _sendOpenFail(const char* zipFile, unsigned long long fileSize);
// "unzipError": `fn` (the entry's name) is left out when null.
void _sendUnzipError(const char* result, const char* api, const char* fn);

} // namespace Launcher::PatchApply
