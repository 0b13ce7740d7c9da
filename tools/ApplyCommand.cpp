// hov-publish apply PATCH_FILE DIR: applies a patch through libexpapply.so's calls,
// exactly as the launcher does.
#include "Command.h"
#include "WideText.h"
#include "expapply.h"
#include "expapply_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace hovpublish {
namespace {

const char kUsageText[] =
    "usage: hov-publish apply [--quiet] PATCH_FILE DIR\n"
    "\n"
    "Applies PATCH_FILE to the folder DIR. Every file the patch reads is checked first;\n"
    "the folder ends either as the patch's new tree or exactly as it was. An apply that\n"
    "was interrupted is finished by running it again.\n"
    "\n"
    "Exit status: 0 applied, 1 the patch could not be applied, 2 bad arguments.\n";

// The library's name lookup can return null, and building a std::string from null is undefined, so
// callers get a fixed text instead.
const char* codeName(int code) {
    const char* name = ExaPatchResultName(code);
    return name ? name : "unknown code";
}

// The apply channel, closed when the command ends.
struct Channel {
    // Zero means the channel did not open; runApply tests for it and the destructor skips the
    // close. Copying is deleted because two copies would close one handle twice.
    uint64_t handle = ExaPatchApplyOpen();
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (handle) ExaPatchApplyClose(handle);
    }
};

struct Feedback {
    bool showProgress = false;
    // -1 differs from every percentage, so even 0% is printed. It also tells runApply afterwards
    // whether a progress line was started.
    int lastPercent = -1;
    std::string error;
};

// Called by the library with runApply's Feedback as `user`. The error text is copied, so it can
// still be printed once the apply has returned. Every path answers "continue", so an apply is
// never cancelled from here.
int onFeedback(uint32_t id, void* data, void* user) {
    auto* fb = static_cast<Feedback*>(user);
    if (id == EXAPATCH_CALLBACK_ERROR_TEXT && data) {
        fb->error = static_cast<const char*>(data);
    } else if (id == EXAPATCH_CALLBACK_PROGRESS && data && fb->showProgress) {
        // The fraction counts in parts of 32768: 16384 * 100 / 32768 = 50. The ull makes the
        // product 64 bits wide, so it cannot overflow. Only a changed percentage is printed.
        int percent = static_cast<int>(static_cast<const ExaPatchProgress*>(data)->fraction * 100ull / 32768);
        if (percent != fb->lastPercent) {
            fb->lastPercent = percent;
            std::fprintf(stderr, "\rapplying: %3d%%", percent);
        }
    }
    return EXAPATCH_CALLBACK_CONTINUE;
}

int runApply(const std::vector<std::string>& args) {
    bool quiet = false;
    std::vector<std::string> pos;
    for (const std::string& a : args) {
        // Anything else that begins with "-" is refused as an unknown option, so a patch file with
        // such a name has to be given as ./-name.
        if (a == "--quiet" || a == "-q") quiet = true;
        else if (!a.empty() && a[0] == '-') {
            printError("apply", "unknown option " + a + "\n\n" + kUsageText);
            return kUsage;
        } else pos.push_back(a);
    }
    if (pos.size() != 2) {
        printError("apply", std::string("expected PATCH_FILE DIR\n\n") + kUsageText);
        return kUsage;
    }
    struct stat st;
    if (::stat(pos[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        printError("apply", "no such patch file: " + pos[0]);
        return kUsage;
    }
    if (::stat(pos[1].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        printError("apply", "not a folder: " + pos[1]);
        return kUsage;
    }
    std::wstring patch, dir;
    if (!hovpatch::utf8ToWide(pos[0], patch) || !hovpatch::utf8ToWide(pos[1], dir)) {
        printError("apply", "a path is not valid UTF-8");
        return kUsage;
    }

    ExaPatchStream* rawStream = nullptr;
    const wchar_t* files[] = {patch.c_str()};
    int rc = ExaPatchApplyOpenFileArrayAsStreamW(&rawStream, files, 1, 1, 0);
    // Closes the stream on every return below; a null stream is not passed to the closer. It is
    // declared before the channel, so the channel is closed first and never outlives the stream it
    // read from.
    std::unique_ptr<ExaPatchStream, int (*)(ExaPatchStream*)> stream(rawStream, ExaPatchApplyCloseStream);
    if (rc != EXAPATCH_SUCCESS) {
        printError("apply", "cannot open " + pos[0] + ": " + codeName(rc));
        return kFailed;
    }
    Channel channel;
    const uint64_t handle = channel.handle;
    if (handle == 0) {
        printError("apply", "cannot open an apply channel");
        return kFailed;
    }
    ExaPatchApplySetBuffering(handle, 1u << 20, 0);
    Feedback fb;
    // Progress rewrites one line with \r, which would only clutter a log, so it is shown on a
    // terminal alone.
    fb.showProgress = !quiet && ::isatty(STDERR_FILENO);
    rc = ExaPatchApplyDoEntireFile(handle, stream.get(), dir.c_str(), 0, 0, 0, 0, EXAPATCH_APPLY_REPORT_PROGRESS,
                                   onFeedback, &fb);
    // Ends the progress line, so that the next message does not start behind the percentage.
    if (fb.lastPercent >= 0) std::fprintf(stderr, "\n");
    if (rc != EXAPATCH_SUCCESS) {
        std::string msg = std::string(codeName(rc)) + " (" + std::to_string(rc) + ")";
        if (!fb.error.empty()) msg += ": " + fb.error;
        printError("apply", "failed: " + msg);
        return kFailed;
    }
    if (!quiet) std::printf("applied %s to %s\n", pos[0].c_str(), pos[1].c_str());
    return kOk;
}

} // namespace

HOV_PUBLISH_COMMAND(g_apply, "apply", "apply a patch to a folder", kUsageText, runApply);

} // namespace hovpublish
