/*
 * Decides whether a launcher bundle can run, from the outside and from within. checkLauncherBundle
 * inspects the files of a given bundle and then starts its executable with kSelfCheckOption;
 * runSelfCheck examines the bundle it runs in and answers by exit status, with the cause on
 * standard error.
 */
#include "LauncherCheck.h"

#include "BundleInfo.h"
#include "PathResolver.h"
#include "Trust.h"
#include "Util_File.h"
#include "Util_Json.h"

#include <cstdio>
#include <sstream>

namespace Launcher {

const char* const kSelfCheckOption = "--self-check";

namespace {

const char kTool[] = "Contents/Resources/proxyrun";

// Reads at most 1 << 20 = 1,048,576 bytes, which bounds the memory an oversized file can take.
std::string readSmall(const std::string& path) { return _Util::readFileUpTo(path, 1 << 20); }

// Why the launcher in its own bundle could not run; "" when it can.
std::string selfProblem(size_t& keys) {
    // The file names are appended directly, so this path has to end with a slash.
    const std::string resources = PathResolver::LauncherResourcePath();
    if (resources.empty()) return "the launcher's bundle cannot be found";
    // Only the form is tested: each file has to parse and be an object, whatever keys it holds.
    for (const char* name : {"launcher_config.json", "url_config.json"}) {
        _Util::JsonDocument doc;
        const std::string path = resources + name;
        if (!_Util::parseFile(doc, path.c_str()) || !doc.IsObject())
            return std::string("Contents/Resources/") + name + " is missing or not a JSON object";
    }
    const std::string tool = _Util::whyNotRunnable(resources + "proxyrun");
    if (!tool.empty()) return "the relaunch tool Contents/Resources/proxyrun is " + tool;
    if (Trust::isEnabled() && !Trust::keyFileProblem().empty()) return Trust::keyFileProblem();
    // A flag rather than a count. With Trust disabled the key file is not examined and the check
    // still passes, with the other message.
    keys = Trust::isEnabled() ? 1 : 0;
    return {};
}

} // namespace

int runSelfCheck() {
    size_t keys = 0;
    const std::string problem = selfProblem(keys);
    if (!problem.empty()) {
        std::fprintf(stderr, "self-check failed: %s\n", problem.c_str());
        return 1;
    }
    std::printf("self-check passed: %s\n", keys ? "release keys found" : "no release keys (updates not authenticated)");
    return 0;
}

// Goes from file tests to the costly step of starting a process, and stops at the first failure
// with its cause in `why`.
RESULT_CODE checkLauncherBundle(const std::string& bundle, int timeoutSeconds, std::string& why) {
    const std::string root = PathResolver::concatPath(bundle.c_str(), "");
    if (!_Util::existsDirectory((root + "Contents").c_str())) {
        why = "the package has no top-level Contents folder";
        return INVALID_LAUNCHER_BUNDLE;
    }
    const std::string plist = root + "Contents/Info.plist";
    if (!_Util::exists(plist.c_str())) {
        why = "the package has no Contents/Info.plist";
        return INVALID_LAUNCHER_BUNDLE;
    }
    const std::string name = _Util::bundleExecutableName(readSmall(plist));
    if (name.empty()) {
        why = "Contents/Info.plist names no executable (CFBundleExecutable)";
        return INVALID_LAUNCHER_BUNDLE;
    }
    const std::string executable = root + "Contents/MacOS/" + name;
    std::string problem = _Util::whyNotRunnable(executable);
    if (!problem.empty()) {
        why = "the executable Contents/MacOS/" + name + " is " + problem;
        return INVALID_LAUNCHER_BUNDLE;
    }
    problem = _Util::whyNotRunnable(root + kTool);
    if (!problem.empty()) {
        why = std::string("the relaunch tool ") + kTool + " is " + problem;
        return INVALID_LAUNCHER_BUNDLE;
    }
    // `problem` is reused: on failure it now tells how the started process ended.
    if (!runToCompletion(executable, {kSelfCheckOption}, timeoutSeconds, problem)) {
        why = "Contents/MacOS/" + name + " " + kSelfCheckOption + " " + problem;
        return INVALID_LAUNCHER_BUNDLE;
    }
    return SUCCESS;
}

} // namespace Launcher
