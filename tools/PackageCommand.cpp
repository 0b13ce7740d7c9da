// hov-publish package DIR ZIP_FILE
#include "Command.h"
#include "ZipWriter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace hovpublish {
namespace {

// Checks the command line of the package command and hands the folder, the target and the level to
// hovzip::writePackage, which does the packing and fills the statistics printed at the end.
// Arguments are judged completely before the packer runs, so a usage error leaves ZIP_FILE
// untouched.
const char kUsageText[] =
    "usage: hov-publish package [--level N] [--quiet] DIR ZIP_FILE\n"
    "\n"
    "Packs the folder DIR into the full package ZIP_FILE: every file, folder and symbolic\n"
    "link below DIR, with permission bits and modification times (Unix entries), sorted\n"
    "by name, each folder after its contents. ZIP_FILE appears only once complete.\n"
    "Links pointing outside DIR or going back up through a folder they name (\"d/../f\"),\n"
    "special files and names the launcher cannot unpack (backslashes, longer than 1024\n"
    "bytes) are refused.\n"
    "\n"
    "  --level N   deflate level 0..9, 0 stores (default 6)\n"
    "  --quiet     no summary\n"
    "\n"
    "Exit status: 0 done, 1 the package could not be written, 2 bad arguments.\n";

int runPackage(const std::vector<std::string>& args) {
    int level = 6;
    bool quiet = false;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A trailing --level without a value fails this test and falls through to the unknown
        // option branch, because it starts with a dash.
        if (a == "--level" && i + 1 < args.size()) {
            char* end = nullptr;
            const long v = std::strtol(args[++i].c_str(), &end, 10);
            // strtol stops at the first character that is no digit, so "6x" leaves end at "x" and
            // is refused. An empty value leaves end on the terminator and would read as 0, hence
            // the separate empty check. "12" parses but is above 9.
            if (*end != '\0' || args[i].empty() || v < 0 || v > 9) {
                printError("package", "bad value for --level: " + args[i]);
                return kUsage;
            }
            level = static_cast<int>(v);
        } else if (a == "--quiet" || a == "-q") {
            quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            printError("package", "unknown option " + a + "\n\n" + kUsageText);
            return kUsage;
        } else {
            // Options and folders may come in any order; what is left here must be exactly two
            // entries, DIR and then ZIP_FILE.
            pos.push_back(a);
        }
    }
    if (pos.size() != 2) {
        printError("package", std::string("expected DIR ZIP_FILE\n\n") + kUsageText);
        return kUsage;
    }
    if (!std::filesystem::is_directory(pos[0])) {
        printError("package", "not a folder: " + pos[0]);
        return kUsage;
    }
    hovzip::PackageStats stats;
    std::string why;
    // The path is passed on as given; on failure the reason comes back in why and no summary is
    // printed.
    if (!hovzip::writePackage(pos[0], pos[1], level, stats, why)) {
        printError("package", why);
        return kFailed;
    }
    if (!quiet)
        std::printf("%s: %llu bytes; %llu files, %llu folders, %llu links, %llu content bytes\n", pos[1].c_str(),
                    static_cast<unsigned long long>(stats.packageSize), static_cast<unsigned long long>(stats.files),
                    static_cast<unsigned long long>(stats.folders), static_cast<unsigned long long>(stats.links),
                    static_cast<unsigned long long>(stats.contentBytes));
    return kOk;
}

} // namespace

HOV_PUBLISH_COMMAND(g_package, "package", "pack a folder into a full ZIP package", kUsageText, runPackage);

} // namespace hovpublish
