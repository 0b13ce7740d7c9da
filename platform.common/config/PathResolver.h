#pragma once
// Every well-known folder and file of the launcher, from its own location, the user's
// data folder and the launcher configuration. Folder paths end with one "/"; "" means
// not available.
#include "_base.h"

#include <functional>
#include <string>

namespace Launcher {

namespace PathResolver {

enum Type : int {
    PERSIST_OR_BUNDLE = 0,
    CONFIG_OR_BUNDLE = 1,
    PERSIST_STORAGE = 2,
    LAUNCHER_CONFIG = 3,
    LAUNCHER_BUNDLE = 4,
};

using Predicate = std::function<bool(const std::string& path)>;

// Cached for the process; an empty result is computed again next time.
const char* LauncherFile();
const char* LauncherPath();
const char* AppDataRoot();
const char* DesktopPath();
const char* LauncherStoragePath();
const char* LauncherConfigPath();
const char* PersistStoragePath();
const char* QBTmpPath();
const char* LauncherResourcePath();
const char* AppLoaderName();
const char* DefaultConfigPath();
const char* getUpdatePath(UPDATE type);

std::string getUpdatePathWithTrimSlash(UPDATE type);
std::string AppDataSubPath(const char* name, bool trailingSlash);
std::string QBTmpPath(const char* name, bool trailingSlash);
std::string LauncherResourcePath(const char* base, const char* name);
std::string concatPath(const char* base, const char* name);

std::string resourceInLauncherBundle(const char* name);
std::string resourceInLauncherStorage(const char* name);
std::string resourceInLauncherConfig(const char* name);
std::string resourceInPersistStorage(const char* name);
std::string toLauncherResourceFile(const char* name);

// The first existing candidate for types 0, 1 and unknown ones; the built path for 2, 3, 4.
std::string resource(const char* name, int type);
// The persistent storage's "windows" folder, then the bundle, tested with `accept`.
std::string resource(const char* name, const Predicate& accept);
std::string BGImage(const Predicate& accept);

} // namespace PathResolver

// A configuration file that exists both on the server and on disk.
struct FileItem {
    const char* remotePath;
    const char* localName;

    static const FileItem& launcher_config();
    static const FileItem& url_config();

    std::string fullPath(int type) const;
    // The request path with its placeholders filled.
    std::string Remote() const;
};

} // namespace Launcher
