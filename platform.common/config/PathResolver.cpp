/*
 * Works out the launcher's folders and files from a few roots: the running module's location, the
 * user's home or XDG folders, and the storage name held in Config. The functions without arguments
 * fill a function-local static string through getCachedValue and build on one another, so one
 * unknown root makes the paths derived from it fail or fall back. Resource lookups join a file
 * name to these folders and return either the joined text or the first candidate that passes a
 * test. FileItem ties a request path to a local name and uses the same lookups for its place on
 * disk.
 */
#include "PathResolver.h"

#include "Config.h"
#include "Placeholders.h"
#include "Util.h"
#include "Util_File.h"
#include "Util_String.h"
#include "Util_SysInfo.h"

#include <pwd.h>
#include <unistd.h>

namespace Launcher {

namespace PathResolver {

namespace {

const std::string& storageName() { return _Util::TSingletone<Config>::getInstance().storageName; }

std::string homeFolder() {
    const char* home = _Util::getEnvVar("HOME");
    // An empty HOME counts as unset; the account database is asked next, and "" is the answer when
    // that has no entry either.
    if (home && *home) return home;
    const struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// Folder text with trailing separators replaced by exactly one "/"; "" stays "".
std::string asFolder(std::string path) {
    // "/home/u//" and "/home/u" both become "/home/u/", so callers can append a name directly.
    _Util::trimR(path, "/\\");
    return path.empty() ? path : path + "/";
}

// The desktop folder named in the user's XDG settings, when it names one.
std::string xdgDesktop(const std::string& home) {
    const char* configHome = _Util::getEnvVar("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored. With home "/home/u" the file is then
    // "/home/u/.config/user-dirs.dirs".
    const std::string dirsFile =
        (configHome && configHome[0] == '/' ? asFolder(configHome) : asFolder(home) + ".config/") + "user-dirs.dirs";
    _Util::FilePtr file(_Util::fopen(dirsFile.c_str(), _Util::FMODE_READ));
    if (!file) return {};
    char line[4096];
    while (fgets(line, sizeof line, file.get())) {
        std::string text(line);
        _Util::trimR(text, "\r\n");
        const std::string prefix = "XDG_DESKTOP_DIR=\"";
        // The entry must start at the first column, which skips commented lines. An empty line
        // already fails the prefix comparison, so back() is not reached for it.
        if (text.compare(0, prefix.size(), prefix) != 0 || text.back() != '"') continue;
        // Takes the text between the quotes. With home "/home/u", the line
        // XDG_DESKTOP_DIR="$HOME/Desk" yields "$HOME/Desk", then "/home/u/Desk", and is returned
        // as "/home/u/Desk/".
        std::string value = text.substr(prefix.size(), text.size() - prefix.size() - 1);
        _Util::replaceString(value, "$HOME", home.c_str());
        // The first matching line decides, even when its value is unusable: an empty or relative
        // one gives "", and DesktopPath falls back to its default.
        return value.empty() || value[0] != '/' ? std::string() : asFolder(value);
    }
    return {};
}

} // namespace

const char* LauncherFile() {
    static std::string cache;
    return getCachedValue(cache, [] { return _Util::getModuleName(); });
}

const char* LauncherPath() {
    static std::string cache;
    // Goes up two levels, first dropping the file name and then the folder holding it:
    // "/opt/Foo/bin/app" leads to "/opt/Foo/".
    return getCachedValue(cache, [] { return _Util::getParentPath(_Util::getParentPath(std::string(LauncherFile()))); });
}

const char* AppDataRoot() {
    static std::string cache;
    return getCachedValue(cache, [] {
        // The XDG base-directory rule: a relative XDG_DATA_HOME is ignored.
        const char* xdg = _Util::getEnvVar("XDG_DATA_HOME");
        if (xdg && xdg[0] == '/') return asFolder(xdg);
        const std::string home = asFolder(homeFolder());
        // An unknown home stays "" here; appending to it would produce a path relative to the
        // working directory.
        return home.empty() ? home : home + ".local/share/";
    });
}

const char* DesktopPath() {
    static std::string cache;
    return getCachedValue(cache, [] {
        const std::string home = homeFolder();
        if (home.empty()) return std::string();
        std::string desktop = xdgDesktop(home);
        return desktop.empty() ? asFolder(home) + "Desktop/" : desktop;
    });
}

const char* LauncherResourcePath() {
    static std::string cache;
    return getCachedValue(cache, [] {
        // Without a known bundle there is no resource folder (never one relative to the cwd).
        const std::string bundle = LauncherPath();
        // Calls the two-argument overload; the empty name makes it return the resource folder
        // itself, with its trailing separator.
        return bundle.empty() ? bundle : LauncherResourcePath(bundle.c_str(), "");
    });
}

const char* LauncherStoragePath() {
    static std::string cache;
    // concatPath gives "" for an empty base, so an unknown launcher folder also leaves the storage
    // folder, and the config folder built on it, empty.
    return getCachedValue(cache, [] { return concatPath(LauncherPath(), "storage/"); });
}

const char* LauncherConfigPath() {
    static std::string cache;
    return getCachedValue(cache, [] { return concatPath(LauncherStoragePath(), ".config/"); });
}

const char* PersistStoragePath() {
    static std::string cache;
    return getCachedValue(cache, [] {
        const std::string& name = storageName();
        // An empty storage name would otherwise yield the shared data root itself. As "" is not
        // kept, a call made after the name is known still gets the real folder.
        return name.empty() ? std::string() : AppDataSubPath(name.c_str(), true);
    });
}

const char* QBTmpPath() {
    static std::string cache;
    return getCachedValue(cache, [] {
        std::string path = std::string(AppDataRoot()) + ".qbtmp/" + storageName() + "/";
        // The folder is created only while the value is being computed; later calls return the
        // cached text and do not create it again.
        _Util::forceDirectory(path.c_str()); // a failure shows up when the folder is used
        return path;
    });
}

const char* AppLoaderName() {
    static std::string cache;
    // The last component of the launcher's own folder: "/opt/Foo/" gives "Foo". getUpdatePath uses
    // it as the loader's folder name inside storage.
    return getCachedValue(cache, [] { return _Util::getFileName(std::string(LauncherPath()), true); });
}

const char* DefaultConfigPath() {
    static std::string cache;
    return getCachedValue(cache, [] { return FileItem::launcher_config().fullPath(LAUNCHER_BUNDLE); });
}

const char* getUpdatePath(UPDATE type) {
    switch (type) {
    case UPDATE_LAUNCHER: return LauncherPath();
    case UPDATE_APP_LOADER: {
        static std::string cache;
        return getCachedValue(cache, [] {
            const std::string name = AppLoaderName();
            // For a launcher in "/opt/Foo/" this is "/opt/Foo/storage/Foo/". Without a name the
            // result would be the whole storage folder, hence "".
            return name.empty() ? name : std::string(LauncherStoragePath()) + name + "/";
        });
    }
    case UPDATE_APP_GAME: return PersistStoragePath();
    default: return "";
    }
}

std::string getUpdatePathWithTrimSlash(UPDATE type) { return _Util::trimSlashes(getUpdatePath(type)); }

std::string AppDataSubPath(const char* name, bool trailingSlash) {
    std::string path = std::string(AppDataRoot()) + (name ? name : "");
    if (trailingSlash) _Util::fixTrail(path, '/');
    return path;
}

std::string QBTmpPath(const char* name, bool trailingSlash) {
    std::string path = QBTmpPath();
    // Without a name the temporary folder itself is returned, which already ends with "/" whatever
    // trailingSlash says.
    if (name && *name) {
        path += name;
        if (trailingSlash) path += "/";
    }
    return path;
}

std::string LauncherResourcePath(const char* base, const char* name) {
    return std::string(base ? base : "") + toLauncherResourceFile(name);
}

std::string concatPath(const char* base, const char* name) {
    // An empty base must not turn into a path relative to the working directory. With a base but
    // no name, the base comes back unchanged, without an added separator.
    if (!base || !*base) return {};
    std::string path(base);
    if (name && *name) {
        _Util::fixTrail(path, '/');
        path += name;
    }
    return path;
}

std::string toLauncherResourceFile(const char* name) { return std::string("Contents/Resources/") + (name ? name : ""); }

std::string resourceInLauncherBundle(const char* name) { return std::string(LauncherResourcePath()) + (name ? name : ""); }
std::string resourceInLauncherStorage(const char* name) { return std::string(LauncherStoragePath()) + (name ? name : ""); }
std::string resourceInLauncherConfig(const char* name) { return std::string(LauncherConfigPath()) + (name ? name : ""); }

std::string resourceInPersistStorage(const char* name) {
    const std::string persist = PersistStoragePath();
    // Stays "" when there is no persistent storage, which lets firstAccepted skip this candidate.
    return persist.empty() ? persist : persist + "windows/" + (name ? name : "");
}

namespace {
// The order of the candidates is their priority. An empty one is skipped before the test, so
// `accept` does not see "", and an empty `accept` means a plain existence check.
std::string firstAccepted(std::initializer_list<std::string> candidates, const Predicate& accept) {
    for (const auto& candidate : candidates)
        if (!candidate.empty() && (accept ? accept(candidate) : _Util::exists(candidate.c_str()))) return candidate;
    return {};
}
} // namespace

std::string resource(const char* name, int type) {
    switch (type) {
    case PERSIST_STORAGE: return resourceInPersistStorage(name);
    case LAUNCHER_CONFIG: return resourceInLauncherConfig(name);
    case LAUNCHER_BUNDLE: return resourceInLauncherBundle(name);
    // The nullptr becomes an empty predicate, so a copy in the config folder wins over the bundled
    // one whenever it exists.
    case CONFIG_OR_BUNDLE: return firstAccepted({resourceInLauncherConfig(name), resourceInLauncherBundle(name)}, nullptr);
    default: return firstAccepted({resourceInPersistStorage(name), resourceInLauncherBundle(name)}, nullptr);
    }
}

std::string resource(const char* name, const Predicate& accept) {
    return firstAccepted({resourceInPersistStorage(name), resourceInLauncherBundle(name)}, accept);
}

std::string BGImage(const Predicate& accept) { return resource("Launcher_bg.bmp", accept); }

} // namespace PathResolver

const FileItem& FileItem::launcher_config() {
    static const FileItem item{"launcher_config.json", "launcher_config.json"};
    return item;
}

const FileItem& FileItem::url_config() {
    static const FileItem item{
        "/v1.1/hov/launcher?clientid={{clientId}}&os={{os}}&architecture={{architecture}}&launcherVersion={{launcherVersion}}",
        "url_config.json"};
    return item;
}

std::string FileItem::fullPath(int type) const {
    // An item without a request path has no local path either, even if localName is set.
    if (!remotePath || !*remotePath) return {};
    return PathResolver::resource(localName, type);
}

std::string FileItem::Remote() const {
    if (!remotePath || !*remotePath) return {};
    return adjustReserveString(remotePath);
}

} // namespace Launcher
