#include "DesktopEntry.h"

#include "Catalog.h"

#include "Logger.h"
#include "PathResolver.h"
#include "ProxyRun.h"
#include "Util_File.h"
#include "Util_Plist.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Launcher::DesktopEntry {

using _Util::Logger;

namespace {

constexpr const char* kBundleKey = "X-HOV-Bundle=";
constexpr const char* kVerifyGroup = "[Desktop Action verify]";
constexpr const char* kUninstallGroup = "[Desktop Action uninstall]";

// A value of type string or localestring: backslash and line breaks escaped.
std::string escapeString(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bundle an existing entry was written for; empty when there is none.
std::string recordedBundle(const std::string& entryText) {
    std::istringstream lines(entryText);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(kBundleKey, 0) == 0) return line.substr(std::strlen(kBundleKey));
    return {};
}

bool writeWhole(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

} // namespace

std::string execValue(const std::string& executable) {
    std::string quoted = "\"";
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%'; // a literal percent sign is written twice
        quoted += c;
    }
    quoted += '"';
    return escapeString(quoted);
}

namespace {

// A desktop entry's locale key: ll or ll_CC (the catalogs' own names; any other is left out).
bool isLocaleKey(const std::string& name) {
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (name.size() != 2 && name.size() != 5) return false;
    if (!lower(name[0]) || !lower(name[1])) return false;
    return name.size() == 2 || (name[2] == '_' && upper(name[3]) && upper(name[4]));
}

// The entry's texts, marked for the catalog, in the order of Words below.
const _Util::Catalog::Texts kTexts = {
    {"desktop entry", NP_("desktop entry", "Game launcher")},
    {"desktop entry", NP_("desktop entry", "Update the game and play")},
    {"desktop entry", NP_("desktop entry", "Verify game files")},
    {"desktop entry", NP_("desktop entry", "Uninstall")},
};
enum Words { GENERIC_NAME, COMMENT, VERIFY, UNINSTALL };

// "Key=English" and a "Key[ll]=..." line per catalog that translates it.
std::string localized(const char* key, Words word,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& catalogs) {
    std::string out = std::string(key) + "=" + escapeString(kTexts[word].second) + "\n";
    for (const auto& [language, texts] : catalogs)
        if (isLocaleKey(language) && !texts[word].empty())
            out += std::string(key) + "[" + language + "]=" + escapeString(texts[word]) + "\n";
    return out;
}

} // namespace

std::string text(const Fields& fields) {
    std::string out = "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Version=1.4\n";
    out += "Name=" + escapeString(fields.name) + "\n";
    std::vector<std::pair<std::string, std::vector<std::string>>> catalogs;
    if (!fields.locale.empty()) catalogs = _Util::Catalog::translationsOf(fields.locale, kTexts);
    out += localized("GenericName", GENERIC_NAME, catalogs);
    out += localized("Comment", COMMENT, catalogs);
    out += "Exec=" + execValue(fields.executable) + "\n";
    if (!fields.icon.empty()) out += "Icon=" + escapeString(fields.icon) + "\n";
    out += "Terminal=false\n"
           "Categories=Game;\n"
           "Actions=verify;uninstall;\n";
    out += std::string(kBundleKey) + escapeString(fields.bundle) + "\n";
    // The menu's second command: check and repair the game's files, then show what was done.
    out += std::string("\n") + kVerifyGroup + "\n";
    out += localized("Name", VERIFY, catalogs);
    out += "Exec=" + execValue(fields.executable) + " --verify\n";
    // The third: remove the launcher and the game, keeping the player's own items.
    out += std::string("\n") + kUninstallGroup + "\n";
    out += localized("Name", UNINSTALL, catalogs);
    out += "Exec=" + execValue(fields.executable) + " --uninstall\n";
    return out;
}

bool update(const std::string& folder, const std::string& fileName, const Fields& fields, bool force) {
    const std::string path = folder + fileName;
    // An entry is written again whenever it would read otherwise (a launcher moved, an
    // older launcher's entry without an action or a language).
    const std::string wanted = text(fields);
    if (!force && _Util::exists(path.c_str()) && readText(path) == wanted) return true;
    if (!_Util::forceDirectory(folder.c_str()) || !writeWhole(path, wanted)) {
        Logger::debug("cannot write the desktop entry %s : %s", path.c_str(), std::strerror(errno));
        return false;
    }
    Logger::debug("desktop entry written : %s", path.c_str());
    return true;
}

std::string pathFor(const std::string& bundle) {
    const std::string dataHome = PathResolver::AppDataRoot();
    if (bundle.empty() || dataHome.empty()) return {};
    std::string id = _Util::bundleInfoString(bundle, "CFBundleIdentifier");
    if (id.empty() || id.find('/') != std::string::npos) id = "hov-launcher";
    return dataHome + "applications/" + id + ".desktop";
}

std::string updateFor(const std::string& bundle, bool force) {
    const std::string executable = PROXYRUN::resolveExecutable(bundle.c_str());
    const std::string path = pathFor(bundle);
    if (executable.empty() || path.empty()) return {};
    Fields fields;
    fields.bundle = bundle;
    fields.executable = executable;
    fields.name = _Util::bundleInfoString(bundle, "CFBundleName");
    if (fields.name.empty()) fields.name = _Util::getFileName(bundle);
    const std::string icon = _Util::trimSlashes(bundle) + "/Contents/Resources/launcher.svg";
    if (_Util::exists(icon.c_str())) fields.icon = icon;
    fields.locale = _Util::trimSlashes(bundle) + "/Contents/Resources/locale";
    const size_t slash = path.rfind('/') + 1;
    return update(path.substr(0, slash), path.substr(slash), fields, force) ? path : std::string();
}

std::string updateForThisLauncher() { return updateFor(_Util::trimSlashes(PathResolver::LauncherPath()), false); }

bool removeFor(const std::string& bundle) {
    const std::string path = pathFor(bundle);
    if (path.empty() || !_Util::exists(path.c_str())) return true;
    // Another copy of the launcher may own the entry now: only this bundle's is removed.
    if (recordedBundle(readText(path)) != escapeString(bundle)) return true;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

} // namespace Launcher::DesktopEntry
