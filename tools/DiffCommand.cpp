// hov-publish diff OLD_DIR NEW_DIR PATCH_FILE
#include "Command.h"
#include "PatchBuilder.h"
#include "StatusLine.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace hovpublish {
namespace {

// Shown after argument errors as well as registered as the command's help. The level range is
// repeated in runDiff's check, so change the two together.
const char kUsageText[] =
    "usage: hov-publish diff [--level N] [--threads N] [--quiet] OLD_DIR NEW_DIR PATCH_FILE\n"
    "\n"
    "Builds a patch that turns the folder OLD_DIR into the folder NEW_DIR and writes it\n"
    "to PATCH_FILE (which appears only once complete). Files, folders, symbolic links,\n"
    "permission bits and modification times are carried; changed files as binary deltas.\n"
    "On a terminal, a status line shows what is being done, how far and the time left.\n"
    "\n"
    "  --level N    zstd level, 1..22 (default 19, or 9 past 1 GiB of new content)\n"
    "  --threads N  compression threads (default: one per core)\n"
    "  --quiet      no summary, and no progress on a terminal\n"
    "\n"
    "Exit status: 0 done, 1 the patch could not be built, 2 bad arguments.\n";

// stat follows symbolic links, so a link to a folder counts as one; a path that does not exist
// gives false.
bool isDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when `path` is `dir` or lies inside it.
bool inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    // Compares whole components, so /srv/v10 is not inside /srv/v1 although the text begins the
    // same. The comparison is purely lexical, which is why the caller resolves links and ".." in
    // both paths first. An empty `dir` has no components and matches everything.
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p)
        if (p == path.end() || *p != *d) return false;
    return true;
}

// Checks the arguments and paths first, returning kUsage for a problem there, and only then starts
// the build, whose failure is kFailed.
int runDiff(const std::vector<std::string>& args) {
    hovpatch::BuildOptions options;
    bool quiet = false;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option given last, without its value, fails this test and is reported below as
        // unknown.
        if ((a == "--level" || a == "--threads") && i + 1 < args.size()) {
            char* end = nullptr;
            long v = std::strtol(args[++i].c_str(), &end, 10);
            // The end pointer catches trailing text such as "19x". An empty value parses as 0 and
            // a huge one is clamped to the limit of long, so the range check refuses both.
            bool ok = *end == '\0' && (a == "--level" ? v >= 1 && v <= 22 : v >= 1 && v <= 256);
            if (!ok) {
                printError("diff", "bad value for " + a + ": " + args[i]);
                return kUsage;
            }
            (a == "--level" ? options.level : options.threads) = static_cast<int>(v);
        } else if (a == "--quiet" || a == "-q") {
            quiet = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            printError("diff", "unknown option " + a + "\n\n" + kUsageText);
            return kUsage;
        } else {
            // A lone "-" and an empty argument also arrive here and are taken as paths.
            pos.push_back(a);
        }
    }
    if (pos.size() != 3) {
        printError("diff", std::string("expected OLD_DIR NEW_DIR PATCH_FILE\n\n") + kUsageText);
        return kUsage;
    }
    for (int i = 0; i < 2; ++i)
        if (!isDir(pos[i])) {
            printError("diff", "not a folder: " + pos[i]);
            return kUsage;
        }
    namespace fs = std::filesystem;
    std::error_code ec;
    // Made absolute first because a bare file name has no parent path: "game.patch" given in /srv
    // becomes /srv/game.patch, whose parent is /srv.
    fs::path out = fs::absolute(pos[2], ec);
    fs::path outDir = fs::weakly_canonical(out.parent_path(), ec);
    if (ec || !isDir(outDir.string())) {
        printError("diff", "the folder for the patch file does not exist: " + out.parent_path().string());
        return kUsage;
    }
    if (isDir(out.string())) {
        printError("diff", "the patch file name is a folder: " + pos[2]);
        return kUsage;
    }
    // A patch written into either folder would add a file to a tree being compared. With /srv/v1
    // and /srv/v2, /srv/up.patch is accepted and /srv/v2/up.patch refused.
    for (int i = 0; i < 2; ++i)
        if (inside(outDir, fs::canonical(pos[i], ec))) {
            printError("diff", "the patch file must not be written inside " + pos[i]);
            return kUsage;
        }
    // On a terminal, a status line follows the build; the log lines print above it.
    StatusLine status(!quiet);
    // Both callbacks hold `status` by reference, so they may be called only while this function
    // runs. With --quiet no log callback is set, and progress is set only when the status line is
    // shown.
    if (!quiet)
        options.log = [&](const std::string& line) {
            status.clear();
            std::fprintf(stderr, "%s\n", line.c_str());
        };
    if (status.shown())
        options.progress = [&](const hovpatch::BuildProgress& p) { status.update(p.phase, p.done, p.total); };

    auto start = std::chrono::steady_clock::now();
    hovpatch::BuildStats stats;
    std::string why;
    const bool built = hovpatch::buildPatch(pos[0], pos[1], pos[2], options, stats, why);
    // Has to precede the error and the summary, which would otherwise be printed onto the status
    // line.
    status.clear();
    if (!built) {
        printError("diff", why);
        return kFailed;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The summary goes to standard output, while log lines and errors go to standard error, so a
    // script can capture it separately.
    if (!quiet)
        std::printf("%s: %llu bytes in %.2f s; %llu added, %llu changed, %llu removed, %llu moved or copied, "
                    "%llu with new mode or time only, %llu unchanged\n",
                    pos[2].c_str(), static_cast<unsigned long long>(stats.patchSize), secs,
                    static_cast<unsigned long long>(stats.added), static_cast<unsigned long long>(stats.changed),
                    static_cast<unsigned long long>(stats.removed), static_cast<unsigned long long>(stats.copied),
                    static_cast<unsigned long long>(stats.metadataOnly),
                    static_cast<unsigned long long>(stats.unchanged));
    return kOk;
}

} // namespace

// The object's constructor registers the command before main runs. The values follow the field
// order of Command, and the texts have static storage, so the stored pointers stay valid.
HOV_PUBLISH_COMMAND(g_diff, "diff", "build a patch from one folder tree to another", kUsageText, runDiff);

} // namespace hovpublish
