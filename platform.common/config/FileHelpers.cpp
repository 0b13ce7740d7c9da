#include "FileHelpers.h"

#include "Logger.h"
#include "PathResolver.h"
#include "Util_File.h"
#include "Util_String.h"

#include <cstdio>
#include <utility>

namespace Launcher {

namespace {

std::function<std::string()>& _installPathProvider() {
    static std::function<std::string()> provider = [] {
        return PathResolver::getUpdatePathWithTrimSlash(UPDATE_LAUNCHER);
    };
    return provider;
}

} // namespace

void setLauncherInstallPathProvider(std::function<std::string()> provider) {
    _installPathProvider() = std::move(provider);
}

RESULT_CODE tryToDeleteFile(const char* path) {
    if (!path) return FAIL_TO_RENAME_INVALID_DST_PATH;
    // removeFile also clears a dangling link, which exists() would not see.
    if (_Util::removeFile(path)) return SUCCESS;

    std::string aside;
    for (int i = 0; i < 10 && aside.empty(); ++i) {
        char suffix[24];
        std::snprintf(suffix, sizeof(suffix), ".delete%02d", i);
        // An earlier run's leftover goes when it can; the name is free once nothing is there.
        if (_Util::removeFile(std::string(path) + suffix)) aside = std::string(path) + suffix;
    }
    if (aside.empty()) return FAIL_TO_DEL_RESERVE;
    return _Util::renameFile(path, aside.c_str()) ? SUCCESS : FAIL_TO_DEL_RENAME;
}

RESULT_CODE tryToRenameFile(const char* src, const char* dst) {
    if (!_Util::exists(src)) return FAIL_TO_RENAME_NOT_EXIST_SRC_FILE;
    if (!dst || !*dst) return FAIL_TO_RENAME_INVALID_DST_PATH;
    const RESULT_CODE cleared = tryToDeleteFile(dst);
    if (cleared != SUCCESS) return cleared;
    return _Util::renameFile(src, dst) ? SUCCESS : FAIL_TO_RENAME_DST;
}

RESULT_CODE checkDiskFreeSpace(const char* path, unsigned long long requiredBytes) {
    if (!path || !*path) return INVALID_PARAM;
    _Util::forceDirectory(path);
    if (_Util::exists(path)) {
        const unsigned long long freeBytes = _Util::getDiskFreeSpace(path);
        if (freeBytes > requiredBytes) return SUCCESS;
        _Util::Logger::debug("Not Enough space %llu < %llu : %s", freeBytes, requiredBytes, path);
        return NOT_ENOUGH_DISK_FREE_SPACE;
    }
    // A folder inside the launcher's own install cannot be made by design; anything else
    // means the user's storage is unusable.
    const auto& provider = _installPathProvider();
    const std::string install = provider ? provider() : std::string();
    const bool insideLauncher = install.empty() || _Util::strnicmp(path, install.c_str(), install.size()) == 0;
    return insideLauncher ? FAIL_TO_CREATE_DIRECTORY : FAIL_TO_INIT_STORAGE;
}

} // namespace Launcher
