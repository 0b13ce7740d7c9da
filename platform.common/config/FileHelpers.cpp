/*
 * Deletes, replaces and measures files for the launcher, turning failures into result codes.
 * tryToRenameFile relies on tryToDeleteFile to free the target name, and checkRoom wraps
 * checkDiskFreeSpace with a message for the player. The one piece of shared state is the install
 * path provider, which is read without a lock and only decides which code a folder that cannot be
 * created gets.
 */
#include "FileHelpers.h"

#include "Catalog.h"

#include "Logger.h"
#include "PathResolver.h"
#include "RunStatus.h"
#include "Util_File.h"
#include "Util_String.h"
#include "sysbase/TreeWalk.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
    // Takes the first of ten names that can be freed: if path.delete00 cannot be removed,
    // path.delete01 is tried. The new name lies in the same folder, so the rename moves no data.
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
    // Checked before the target is touched, so a missing source does not cost the existing file at
    // `dst`.
    if (!_Util::exists(src)) return FAIL_TO_RENAME_NOT_EXIST_SRC_FILE;
    if (!dst || !*dst) return FAIL_TO_RENAME_INVALID_DST_PATH;
    const RESULT_CODE cleared = tryToDeleteFile(dst);
    if (cleared != SUCCESS) return cleared;
    return _Util::renameFile(src, dst) ? SUCCESS : FAIL_TO_RENAME_DST;
}

uint64_t fileSystemBlock(const std::string& folder) {
    struct statvfs disk {};
    // A zero block size would make Room::addFile divide by zero; 4096 is also Room's own default.
    if (::statvfs(folder.c_str(), &disk) != 0 || disk.f_frsize == 0) return 4096;
    return disk.f_frsize;
}

uint64_t allocatedBytes(const std::string& folder, const std::set<std::string>& except) {
    uint64_t total = 0;
    sysbase::TreeWalk walk;
    walk.visit = [&](const sysbase::TreeItem& item) {
        // Names in `except` count only directly below the folder; the same name deeper down is
        // still added.
        if (item.depth == 0 && except.count(item.name)) return sysbase::Step::Skip;
        // st_blocks counts units of 512 bytes on Linux whatever the file system's block size, so 8
        // blocks are 4096 bytes and holes in sparse files cost nothing.
        total += static_cast<uint64_t>(item.st.st_blocks) * 512;
        return sysbase::Step::Continue;
    };
    // What this user may not read is left out; any other failure ends the count.
    walk.fault = [](sysbase::WalkFault kind, const std::string&, int error) {
        return kind == sysbase::WalkFault::Read || error == EACCES ? sysbase::Step::Continue : sysbase::Step::Stop;
    };
    walk.run(folder);
    // After a stopped walk this is the partial sum, with no sign of the failure to the caller.
    return total;
}

bool sameFileSystem(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    // stat follows links, so the targets are compared. A path that cannot be read gives false, the
    // same answer as two different disks.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// `why` is written only for a lack of space; with other failure codes it keeps its old content.
RESULT_CODE checkRoom(const std::string& folder, uint64_t needed, const std::string& what, std::string& why) {
    const RESULT_CODE room = checkDiskFreeSpace(folder.c_str(), needed);
    if (room == NOT_ENOUGH_DISK_FREE_SPACE) {
        // Measured again after the check, so the figure shown may differ slightly from the one
        // that decided.
        const int64_t free = static_cast<int64_t>(_Util::getDiskFreeSpace(folder.c_str()));
        why = _Util::Catalog::format(_("{what} ({folder}) needs {needed} free for the update; its disk has {free} free."),
                                     {{"what", what},
                                      {"folder", folder},
                                      {"needed", Status::formatBytes(static_cast<int64_t>(needed))},
                                      {"free", Status::formatBytes(free)}});
    }
    return room;
}

RESULT_CODE checkDiskFreeSpace(const char* path, unsigned long long requiredBytes) {
    if (!path || !*path) return INVALID_PARAM;
    // The result is not looked at, because the existence test that follows decides.
    _Util::forceDirectory(path);
    if (_Util::exists(path)) {
        const unsigned long long freeBytes = _Util::getDiskFreeSpace(path);
        // Strictly more is required: exactly `requiredBytes` free is refused.
        if (freeBytes > requiredBytes) return SUCCESS;
        _Util::Logger::debug("Not Enough space %llu < %llu : %s", freeBytes, requiredBytes, path);
        return NOT_ENOUGH_DISK_FREE_SPACE;
    }
    // A folder inside the launcher's own install cannot be made by design; anything else
    // means the user's storage is unusable.
    const auto& provider = _installPathProvider();
    const std::string install = provider ? provider() : std::string();
    // An unknown install path counts as inside the launcher. Otherwise only the first
    // install.size() characters are compared, ignoring case.
    const bool insideLauncher = install.empty() || _Util::strnicmp(path, install.c_str(), install.size()) == 0;
    return insideLauncher ? FAIL_TO_CREATE_DIRECTORY : FAIL_TO_INIT_STORAGE;
}

} // namespace Launcher
