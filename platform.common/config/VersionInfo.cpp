/*
 * Reads, checks and rewrites the JSON records of installed component versions. The constructor
 * binds the fields, loads the component's file and then asks the registered validator whether the
 * version may stand. That happens once per object, so setValidator has to run before the first
 * getInstance of a component whose record is to be checked. validateInstalledVersion fits that
 * role and compares the record with the install folders from PathResolver.
 */
#include "VersionInfo.h"

#include "Config.h"
#include "PathResolver.h"
#include "Util.h"
#include "Util_File.h"
#include "Util_String.h"

#include <mutex>

namespace Launcher {

namespace {
std::mutex g_validatorLock;
CVersionInfo::Validator g_validator;
} // namespace

void CVersionInfo::registFields() {
    regist(name, "update", "name");
    regist(version, "update", "version");
    regist(path, "update", "path");
}

CVersionInfo::CVersionInfo(UPDATE type) {
    registFields();
    const std::string file = versionFilePath(type);
    loadFile(file.empty() ? nullptr : file.c_str()); // a missing record reads as empty
    if (name.empty()) name = toString(type);

    // The validator is copied under the lock and called after its release, so it can do slow
    // folder work or call setValidator without a deadlock. A rejection clears the version in
    // memory only; the file is not rewritten here.
    Validator validator;
    {
        std::lock_guard<std::mutex> guard(g_validatorLock);
        validator = g_validator;
    }
    // Without a main process (tools, tests) the record is kept as loaded.
    if (validator && !validator(type, *this)) version.clear();
}

CVersionInfo& CVersionInfo::getInstance(UPDATE type) { return _Util::TKeyInstance<CVersionInfo, UPDATE>::getInstance(type); }

void CVersionInfo::setValidator(Validator validator) {
    std::lock_guard<std::mutex> guard(g_validatorLock);
    g_validator = std::move(validator);
}

std::string CVersionInfo::versionFilePath(UPDATE type) {
    switch (type) {
    case UPDATE_LAUNCHER: {
        static std::string cache;
        return getCachedValue(cache, [] {
            const std::string folder = PathResolver::LauncherResourcePath();
            return folder.empty() ? folder : folder + "launcher_version.json";
        });
    }
    case UPDATE_APP_LOADER: {
        static std::string cache;
        return getCachedValue(cache, [] {
            const std::string folder = PathResolver::LauncherStoragePath();
            return folder.empty() ? folder : folder + "app_loader_version.json";
        });
    }
    case UPDATE_APP_GAME: {
        static std::string cache;
        return getCachedValue(cache, [] {
            const std::string folder = PathResolver::getUpdatePath(UPDATE_APP_GAME);
            return folder.empty() ? folder : folder + "app_game_version.json";
        });
    }
    default: return {};
    }
}

RESULT_CODE CVersionInfo::loadFile(const char* file) {
    // Remembered before loading, so that update() has a target even when no record exists yet.
    filePath = file ? file : "";
    return CJsonMapper::loadFile(file);
}

bool CVersionInfo::update(const CVersionInfo& remote, const char* installPath) {
    version = remote.version;
    // Only the folder's name is recorded, not its location: "/opt/Foo/storage/Foo/" is stored as
    // "Foo".
    path = installPath && *installPath ? _Util::getFileName(std::string(installPath), true) : std::string();
    return update();
}

bool CVersionInfo::update() { return save(filePath.c_str()) == SUCCESS; }

bool validateInstalledVersion(UPDATE type, CVersionInfo& record) {
    if (record.version.empty()) return false;
    const std::string installPath = PathResolver::getUpdatePath(type);
    if (installPath.empty()) return false;
    // Only a loader recorded under another folder name needs the move below; otherwise the
    // folder's existence decides.
    if (type != UPDATE_APP_LOADER || record.path == PathResolver::AppLoaderName())
        return _Util::existsDirectory(installPath.c_str());

    const std::string oldName = !record.path.empty()
        ? record.path
        : _Util::TSingletone<Config>::getInstance().storageName + ".app";
    // With the install folder "/opt/New/storage/New/" and the recorded name "Old", this is
    // "/opt/New/storage/Old".
    const std::string oldLocation = _Util::getParentPath(installPath) + oldName;
    if (_Util::existsDirectory(oldLocation.c_str())) _Util::replaceFile(oldLocation.c_str(), installPath.c_str());
    record.path = PathResolver::AppLoaderName();
    record.update();
    // Checked on disk, since the results of the move and of saving the record are not looked at.
    return _Util::existsDirectory(installPath.c_str());
}

} // namespace Launcher
