// hov-publish installer: one self-extracting file a player downloads and runs.
#include "Command.h"
#include "PublishFiles.h"
#include "TreeCheck.h"

#include "Util_Plist.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

namespace hovpublish {
namespace {

namespace fs = std::filesystem;

// The naming rule described here is carried out in runInstaller, where the folder name is built;
// keep the two in step.
const char kUsageText[] =
    "usage: hov-publish installer --bundle APP_DIR --out FILE [--force]\n"
    "\n"
    "Makes FILE, one self-extracting installer of the launcher folder APP_DIR (made by\n"
    "hov-publish bundle, with the game's --name and --id). A player runs it as an ordinary\n"
    "user, from a terminal (sh FILE) or a file manager: it checks its own integrity (SHA-256)\n"
    "before it writes anything, installs the launcher into ~/Applications/<NAME>.app (NAME\n"
    "the launcher's name, its bundle --name, without spaces and punctuation: \"My Game\"\n"
    "gives MyGame.app; APP_DIR's own name when it has none),\n"
    "adds it to the desktop's menu and starts it. Run again, it replaces the launcher and\n"
    "keeps the game and the player's items. `sh FILE -- --no-start` installs without\n"
    "starting (the installer's own options come before --, see `sh FILE --help`).\n"
    "Needs makeself.\n"
    "\n"
    "  --force   replace an existing FILE\n"
    "\n"
    "FILE appears only once complete. Exit status: 0 done, 1 failed, 2 bad arguments.\n";

// The default identifier is every game's until the publisher names theirs: two games'
// installers would then replace each other's launcher and menu entry.
const char kDefaultIdentifier[] = "com.hov.launcher";

// Checks the arguments, the launcher folder and the output name before writing anything. Then it
// stages a copy of the launcher with a start script, has makeself pack it into a partial file, and
// renames that to FILE. An unsuitable launcher folder is kFailed; bad arguments or an existing
// FILE are kUsage.
int runInstaller(const std::vector<std::string>& args) {
    std::string bundle, out;
    bool force = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--force") {
            force = true;
        } else if ((a == "--bundle" || a == "--out") && i + 1 < args.size()) {
            (a == "--bundle" ? bundle : out) = args[++i];
        } else {
            // A --bundle or --out without a value after it ends up here too.
            printError("installer", "unknown option or argument " + a + "\n\n" + kUsageText);
            return kUsage;
        }
    }
    // An option given with an empty value counts as missing.
    if (bundle.empty() || out.empty()) {
        printError("installer", std::string("missing ") + (bundle.empty() ? "--bundle" : "--out") + "\n\n" + kUsageText);
        return kUsage;
    }
    while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
    if (const std::string lacks = whatTreeLacks("launcher", bundle); !lacks.empty()) {
        printError("installer", bundle + " is not a launcher folder: " + lacks);
        return kFailed;
    }
    const std::string id = _Util::bundleInfoString(bundle, "CFBundleIdentifier");
    if (id.empty() || id == kDefaultIdentifier) {
        printError("installer", bundle + " carries no identifier of its own; make it with hov-publish bundle --id "
                                "(e.g. com.example.mygame) so that it never replaces another game's launcher");
        return kFailed;
    }
    // symlink_status looks at the link itself, so even a link whose target is gone counts as an
    // existing FILE and needs --force.
    if (fs::exists(fs::symlink_status(out)) && !force) {
        printError("installer", out + " exists (use --force to replace it)");
        return kUsage;
    }
    std::string name = _Util::bundleInfoString(bundle, "CFBundleName");
    const std::string executable = _Util::bundleInfoString(bundle, "CFBundleExecutable");
    // Players' launchers are installed in ~/Applications/<this folder>: named after the game,
    // two games' launchers never meet there.
    std::string word;
    // The cast matters because isalnum is undefined for negative values, which bytes of non-ASCII
    // text can be where char is signed. "My Game 2!" leaves MyGame2.
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') word += c;
    // A leading dot would make a hidden folder, so such a name falls back to APP_DIR's own, as
    // does one with nothing left. The fallback relies on the trailing slashes having been cut off
    // above: filename() of "build/My.app/" is empty.
    const std::string folder = word.empty() || word.front() == '.' ? fs::path(bundle).filename().string() : word + ".app";
    // One suffix serves both temporary names, and both lie beside FILE so that the final rename
    // stays within one file system.
    const std::string suffix = tempSuffix();
    const std::string staged = out + ".part-" + suffix + ".d";
    const std::string partial = out + ".part-" + suffix;
    std::string why;
    // The path is relative because makeself runs the script from the unpacked folder. exec makes
    // the launcher's exit status the installer's, and "$@" hands on what the player wrote after
    // --, such as --no-start.
    const std::string script =
        "#!/bin/sh\n"
        "# Runs inside the unpacked installer: the launcher installs itself into the home folder.\n"
        "exec \"./" + folder + "/Contents/MacOS/" + executable + "\" --install \"$@\"\n";
    // Works on a copy, so that removing the storage folder below leaves APP_DIR as it was. The
    // chain stops at the first step that fails, and the later steps are skipped through `ok`.
    bool ok = fs::create_directories(staged) && copyTree(bundle, staged + "/" + folder, why) &&
              writeFileAtomic(staged + "/install.sh", script, why);
    std::error_code ec;
    // A launcher that ran from APP_DIR keeps its storage there (its log, a game loader):
    // that is the publisher's, not something to hand to players.
    if (ok) fs::remove_all(staged + "/" + folder + "/storage", ec);
    // makeself starts ./install.sh directly, so the script needs its execute bits; the mode comes
    // out as 0755.
    if (ok) fs::permissions(staged + "/install.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                        fs::perms::others_read | fs::perms::others_exec, ec);
    // gzip -6, not makeself's -9: a launcher's installer comes out 0.6 % larger, in 40 % of the time.
    int made = ok ? runProgram({"makeself", "--quiet", "--sha256", "--nox11", "--keep-umask", "--noprogress", "--tar-quietly",
                                "--complevel", "6", staged,
                                partial, (name.empty() ? folder : name) + " installer", "./install.sh"})
                  : 1;
    // The staged copy goes whether or not packing worked, since the finished file holds its own
    // compressed copy.
    removeTree(staged);
    // FILE first appears here, already complete; with --force the rename replaces the old one in a
    // single step, so a failed run leaves the old installer in place.
    if (made == 0 && ::rename(partial.c_str(), out.c_str()) != 0) made = 1;
    if (made != 0) {
        removeTree(partial);
        // `why` belongs to the staging steps and is used only when they failed. After them, 127
        // from runProgram is reported as makeself not being found.
        printError("installer", !ok ? why : made == 127 ? "makeself was not found: install it (Debian: apt-get install makeself)"
                                                         : "makeself could not write " + out);
        return kFailed;
    }
    // The size is in decimal megabytes, so 25,300,000 bytes print as 25.3 MB.
    std::printf("%s: installer of %s (%s), %.1f MB\n", out.c_str(), folder.c_str(), id.c_str(),
                static_cast<double>(fs::file_size(out, ec)) / 1e6);
    return kOk;
}

} // namespace

// kUsageText is the one in this file's unnamed namespace, so the same name in another command's
// file does not clash with it.
HOV_PUBLISH_COMMAND(g_installer, "installer", "make a one-file installer of a launcher folder for players",
                    kUsageText, runInstaller);

} // namespace hovpublish
