/*
 * Looks for the first thing that would keep a launcher or game loader tree from starting and
 * returns it as a message, or an empty string when it finds nothing lacking. whatTreeLacks() picks
 * the check by component name; both checks take the executable's name from plistExecutable() and
 * then test that file.
 */
#include "TreeCheck.h"

#include "BundleInfo.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace hovpublish {

namespace {

namespace fs = std::filesystem;

// hasPlist tells a missing Info.plist from one that names no executable, since the returned name
// is empty in both cases.
std::string plistExecutable(const std::string& tree, bool& hasPlist) {
    const std::string plist = tree + "/Contents/Info.plist";
    hasPlist = fs::is_regular_file(plist);
    if (!hasPlist) return {};
    std::ifstream in(plist, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return _Util::bundleExecutableName(text.str());
}

std::string launcherLacks(const std::string& tree) {
    if (!fs::is_directory(tree + "/Contents"))
        return "no top-level Contents folder: give the application folder itself (NAME.app), "
               "not the folder above it";
    bool hasPlist = false;
    const std::string name = plistExecutable(tree, hasPlist);
    if (!hasPlist) return "no Contents/Info.plist";
    if (name.empty()) return "Contents/Info.plist names no executable (CFBundleExecutable)";
    std::string why = _Util::whyNotRunnable(tree + "/Contents/MacOS/" + name);
    if (!why.empty()) return "its executable Contents/MacOS/" + name + " is " + why;
    const std::string tool = tree + "/Contents/Resources/proxyrun";
    // symlink_status() does not follow links, so a dangling link counts as present and gets
    // checked instead of being passed over as absent.
    if (fs::exists(fs::symlink_status(tool)) && !(why = _Util::whyNotRunnable(tool)).empty())
        return "its relaunch tool Contents/Resources/proxyrun is " + why;
    for (const char* config : {"launcher_config.json", "url_config.json"})
        if (!fs::is_regular_file(tree + "/Contents/Resources/" + config))
            return std::string("no Contents/Resources/") + config + " (make the folder with hov-publish bundle)";
    return {};
}

std::string loaderLacks(const std::string& tree) {
    bool hasPlist = false;
    std::string name = plistExecutable(tree, hasPlist);
    if (hasPlist && name.empty()) return "Contents/Info.plist names no executable (CFBundleExecutable)";
    // Only a tree without Info.plist gets here with an empty name, as the line above has returned
    // for the other case.
    if (name.empty()) name = "DAZav";
    const std::string why = _Util::whyNotRunnable(tree + "/Contents/MacOS/" + name);
    if (!why.empty()) return "its executable Contents/MacOS/" + name + " is " + why;
    return {};
}

} // namespace

std::string whatTreeLacks(const std::string& component, const std::string& tree) {
    if (component == "launcher") return launcherLacks(tree);
    if (component == "app_loader") return loaderLacks(tree);
    // Other components have no rules here and pass unchecked.
    return {};
}

} // namespace hovpublish
