// hov-publish push: a CDN folder uploaded with rclone in the order that keeps every
// published document true while the upload runs.
#include "Command.h"
#include "Minisign.h"
#include "PublishFiles.h"
#include "sysbase/TreeWalk.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace hovpublish {
namespace {

namespace fs = std::filesystem;

// Sorts the files of a CDN folder into three groups and uploads them one group after another, so
// that documents arrive after what they name. runPush gets the documents from findDocuments, walks
// the folder again to split the rest into signatures and other files, and checks a named remote
// before uploading. copyFiles then runs rclone once for each non-empty group, with a list file in
// a scratch folder. The first failing group ends the loop, which is what keeps later groups from
// going up early.
const char kUsageText[] =
    "usage: hov-publish push CDN_DIR REMOTE [--config FILE] [--rclone PROGRAM] [--dry-run]\n"
    "                        [--verbose] [--quiet]\n"
    "\n"
    "Uploads CDN_DIR to REMOTE with rclone (any destination rclone knows: \"name:path\" of a\n"
    "remote from its configuration, such as S3 or another object store, SFTP or WebDAV, or\n"
    "a local folder), in three steps:\n"
    "  1. packages, patches and every other file that is not an update document;\n"
    "  2. the documents' signatures (DOC.minisig);\n"
    "  3. the update documents (every update.json and every .json holding an \"update\").\n"
    "A step starts only when the one before has uploaded everything, so a player never\n"
    "meets a document that names a file the remote does not have yet. Files already on\n"
    "the remote with the same size and time are skipped; nothing is deleted there.\n"
    "\n"
    "  --config FILE     rclone's configuration file (default: rclone's own)\n"
    "  --rclone PROGRAM  the rclone program (default: rclone on PATH)\n"
    "  --dry-run         show what would be uploaded, upload nothing\n"
    "  --verbose         rclone names every file it uploads\n"
    "  --quiet           no summary\n"
    "\n"
    "Exit status: 0 uploaded, 1 an upload failed (the documents of the remote are unchanged\n"
    "when it failed before step 3), 2 bad arguments.\n";

// Filled by parseOptions and only read afterwards. An empty config means that rclone finds its own
// configuration.
struct Options {
    std::string cdn, remote, config, rclone = "rclone";
    bool dryRun = false, verbose = false, quiet = false;
};

// Returns 0 when the options are usable, else the exit status; runPush relies on the usage status
// being non-zero.
int parseOptions(const std::vector<std::string>& args, Options& o) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--dry-run" || a == "--verbose" || a == "-v" || a == "--quiet" || a == "-q") {
            (a == "--dry-run" ? o.dryRun : a == "--quiet" || a == "-q" ? o.quiet : o.verbose) = true;
            continue;
        }
        if (a == "--config" || a == "--rclone") {
            if (i + 1 >= args.size()) {
                printError("push", a + " needs a value");
                return kUsage;
            }
            (a == "--config" ? o.config : o.rclone) = args[++i];
            continue;
        }
        // A prefix test: rfind with position 0 can match only at the start. Both folder and remote
        // therefore have to begin with something other than a dash.
        if (a.rfind("-", 0) == 0) {
            printError("push", "unknown option " + a + "\n\n" + kUsageText);
            return kUsage;
        }
        positional.push_back(a);
    }
    if (positional.size() != 2) {
        printError("push", std::string("needs CDN_DIR and REMOTE\n\n") + kUsageText);
        return kUsage;
    }
    o.cdn = positional[0];
    o.remote = positional[1];
    if (!fs::is_directory(o.cdn)) {
        printError("push", "not a folder: " + o.cdn);
        return kUsage;
    }
    // The empty check comes first because no --config is a valid choice, while a given path has to
    // name a regular file.
    if (!o.config.empty() && !fs::is_regular_file(o.config)) {
        printError("push", "no rclone configuration at " + o.config);
        return kUsage;
    }
    return 0;
}

// Runs rclone copying the listed files (paths relative to the CDN folder); its exit status,
// 127 when it could not be started.
int copyFiles(const Options& o, const std::vector<std::string>& files, const std::string& listPath) {
    std::string list;
    // One path per line, relative to the CDN folder, which is how rclone reads a file list. The
    // raw form of the option takes lines as they are, so names starting with "#" or holding spaces
    // at the ends are not treated specially.
    for (const std::string& f : files) list += f + "\n";
    std::string why;
    if (!writeFileAtomic(listPath, list, why)) {
        printError("push", why);
        return 1;
    }
    // A linked file goes up as its content: a remote must serve every file a document names.
    std::vector<std::string> args{o.rclone, "copy", o.cdn, o.remote, "--files-from-raw", listPath,
                                  "--no-traverse", "--copy-links"};
    if (!o.config.empty()) args.insert(args.end(), {"--config", o.config});
    if (o.dryRun) args.push_back("--dry-run");
    if (o.verbose) args.push_back("-v");
    return runProgram(std::move(args));
}

int runPush(const std::vector<std::string>& args) {
    Options o;
    if (const int status = parseOptions(args, o)) return status;
    const std::vector<std::string> found = findDocuments(o.cdn);
    // A set for the lookups by relative path below; the vector stays as the list for the last
    // step.
    const std::set<std::string> documents(found.begin(), found.end());
    std::vector<std::string> files, signatures;
    sysbase::TreeWalk walk;
    walk.visit = [&](const sysbase::TreeItem& item) {
        const std::string& rel = item.path;
        if (!sysbase::isFileOrLinkToFile(item) || documents.count(rel)) return sysbase::Step::Continue;
        const std::string suffix = _Util::Minisign::kSignatureSuffix;
        // A file is a signature only when removing the suffix gives a known document:
        // "linux/app_game/update.json.minisig" needs "linux/app_game/update.json" in the set.
        // Other files with this suffix go up in the first step. The size test comes first, as the
        // subtraction would wrap around for shorter names.
        const bool signature = rel.size() > suffix.size() && rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                               documents.count(rel.substr(0, rel.size() - suffix.size()));
        (signature ? signatures : files).push_back(rel);
        return sysbase::Step::Continue;
    };
    // An incomplete walk would leave files out of the lists while documents name them, so nothing
    // is uploaded after a failure.
    if (walk.run(o.cdn) == sysbase::TreeWalk::Outcome::Failed) {
        printError("push", "cannot read " + o.cdn + ": " + std::strerror(walk.faultError));
        return kFailed;
    }

    // A remote by name ("cdn:my-game") must be configured: rclone's own failure would come
    // only after the files were listed, and read like a network fault.
    const size_t colon = o.remote.find(':');
    // A colon before the first slash marks a named remote: "cdn:my-game" has its colon at 3 and no
    // slash, and npos counts as greater. "/srv/a:b" has the slash first and is a local path. A
    // colon at position 0 gives no name to look up, so the check is skipped.
    if (colon != std::string::npos && colon > 0 && o.remote.find('/') > colon) {
        const std::string name = o.remote.substr(0, colon);
        std::vector<std::string> show{o.rclone, "config", "show", name};
        if (!o.config.empty()) show.insert(show.end(), {"--config", o.config});
        // Quiet mode discards the output, which would show the remote's settings; only the exit
        // status matters here.
        const int code = runProgram(std::move(show), true);
        if (code == 127) {
            printError("push", "cannot run " + o.rclone + " (is rclone installed? apt-get install rclone)");
            return kFailed;
        }
        if (code != 0) {
            printError("push", "rclone has no remote named \"" + name + "\"" +
                                   (o.config.empty() ? std::string() : " in " + o.config) +
                                   ": create it first, e.g. rclone config create " + name +
                                   " s3 provider=AWS env_auth=true region=eu-west-1 (see rclone config, and rclone "
                                   "listremotes for the names there are); nothing was uploaded");
            return kFailed;
        }
    }

    char pattern[] = "/tmp/hov-push-XXXXXX";
    // mkdtemp writes the generated name into pattern, which has to be a writable array for that
    // and is the folder's path from here on.
    if (!::mkdtemp(pattern)) {
        printError("push", "cannot make a scratch folder in /tmp");
        return kFailed;
    }
    // Each step refers to its list instead of copying it, so the three vectors must outlive the
    // array. The array order is the upload order.
    const struct Step {
        const char* what;
        const std::vector<std::string>& files;
    } steps[] = {{"packages, patches and other files", files},
                 {"signatures", signatures},
                 {"update documents", found}};
    int status = kOk;
    for (const Step& step : steps) {
        if (step.files.empty()) continue;
        if (!o.quiet) {
            std::printf("%s the %s (%zu file%s) to %s\n", o.dryRun ? "would upload" : "uploading", step.what,
                        step.files.size(), step.files.size() == 1 ? "" : "s", o.remote.c_str());
            // rclone writes to the same terminal on its own, so the buffered line has to go out
            // before it starts.
            std::fflush(stdout);
        }
        // The same list path serves every step; writeFileAtomic replaces the previous list.
        const int code = copyFiles(o, step.files, std::string(pattern) + "/files");
        if (code == 127) {
            printError("push", "cannot run " + o.rclone + " (is rclone installed? apt-get install rclone)");
            status = kFailed;
            break;
        }
        if (code != 0) {
            // The step is recognised by the address of its list. When the documents themselves
            // fail, some may already be up, so the message does not claim otherwise.
            printError("push", std::string("uploading the ") + step.what + " failed (rclone exit status " +
                                   std::to_string(code) + ")" +
                                   (&step.files != &found ? "; no update document was uploaded: run push again" : ""));
            status = kFailed;
            break;
        }
    }
    // Failed steps leave the loop with break rather than return, so the scratch folder is removed
    // on that path as well.
    removeTree(pattern);
    if (status == kOk && !o.quiet) std::printf("%s: %s\n", o.remote.c_str(), o.dryRun ? "dry run done" : "up to date");
    return status;
}

} // namespace

HOV_PUBLISH_COMMAND(g_push, "push", "upload a CDN folder with rclone, documents last", kUsageText, runPush);

} // namespace hovpublish
