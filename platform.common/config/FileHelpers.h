#pragma once
// File operations of the launcher, reported as RESULT_CODE values.
#include "NoUIToolkit.h"
#include "_base.h"

#include <functional>
#include <string>

namespace Launcher {

// Makes `path` disappear: deleted, or else renamed aside to path.delete00 .. path.delete09.
RESULT_CODE tryToDeleteFile(const char* path);
// Moves `src` to `dst`, first clearing whatever is at `dst`.
RESULT_CODE tryToRenameFile(const char* src, const char* dst);
// Creates the folder with its parents and checks that its volume has more than
// `requiredBytes` free.
RESULT_CODE checkDiskFreeSpace(const char* path, unsigned long long requiredBytes);

// Where the launcher is installed (without trailing separators), for telling a folder inside
// the launcher from the storage when it cannot be created. The launcher's own install folder
// by default; replaceable before other threads run (tests).
void setLauncherInstallPathProvider(std::function<std::string()> provider);

} // namespace Launcher
