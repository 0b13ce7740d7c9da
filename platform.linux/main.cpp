// The launcher: reads its command line, picks the window or the terminal, then runs one
// update run through the host. In the window the exit status is 1 only when the run could
// not be initialised; in a terminal it tells a script what happened (see exitStatus).
#include "CMainProcess_LINUX.h"
#include "CURLWrapper.h"
#include "CommandLine.h"
#include "DesktopEntry.h"
#include "DownloadUtil.h"
#include "LauncherCheck.h"
#include "LauncherLog.h"
#include "PathResolver.h"
#include "TerminalFrontEnd.h"
#include "Util_File.h"
#include "Util_Plist.h"
#include "Util_SysInfo.h"
#include "VersionInfo.h"
#include "WindowFrontEnd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace Launcher;

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

std::unique_ptr<LoopFrontEnd> chooseFrontEnd(int& argc, char**& argv, bool& isWindow) {
    isWindow = false;
    const char* forced = std::getenv("HOV_LAUNCHER_UI");
    const bool wantWindow = forced && std::strcmp(forced, "window") == 0;
    const bool wantTerminal = forced && std::strcmp(forced, "terminal") == 0;
    if (!wantTerminal && (wantWindow || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"))) {
        if (auto window = makeWindowFrontEnd(argc, argv)) {
            // The window has its own close button; Ctrl-C in a shell keeps its usual effect.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            isWindow = true;
            return window;
        }
        if (wantWindow) std::fprintf(stderr, "The window cannot be shown; using the terminal.\n");
    }
    return std::make_unique<TerminalFrontEnd>();
}

void printVersion() {
    const std::string bundle = _Util::trimSlashes(PathResolver::LauncherPath());
    std::string name = bundle.empty() ? std::string() : _Util::bundleInfoString(bundle, "CFBundleName");
    if (name.empty()) name = "HOV.launcher";
    const std::string& version = CVersionInfo::getInstance(UPDATE_LAUNCHER).version;
    std::printf("%s %s\n", name.c_str(), version.empty() ? "(unknown version)" : version.c_str());
}

// The terminal front end's statuses: 0 the game loader started (or was raised), 1 the run
// could not be initialised, 2 an update or the start failed, 130 cancelled.
int terminalExitStatus(int initStatus, bool cancelled, std::optional<RESULT_CODE> result) {
    if (initStatus != 0) return 1;
    if (result) {
        switch (*result) {
        case SUCCESS:
        case RUNNING_GAME:
        case RESTART: return 0;
        case USERCANCELED: return 130;
        default: return 2;
        }
    }
    return cancelled ? 130 : 2;
}

// Becomes the new launcher in this process, keeping the terminal and the shell's wait.
// Returns only when that failed.
void relaunchInPlace(const CMainProcess_LINUX::Relaunch& relaunch) {
    std::vector<std::string> args = {relaunch.executable};
    args.insert(args.end(), relaunch.args.begin(), relaunch.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = _Util::childEnvironment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    // SIGINT and SIGTERM stay blocked: one that arrives now is taken by the new launcher.
    ::execve(relaunch.executable.c_str(), argv.data(), envp.data());
    std::fprintf(stderr, "The launcher updated itself but could not start its new version (%s: %s).\n"
                         "Start the launcher again by hand.\n",
                 relaunch.executable.c_str(), std::strerror(errno));
}

} // namespace

int main(int argc, char** argv) {
    // A new launcher is started this way before it replaces the running one: it checks that
    // it can run, and nothing else (no window, no network, no lock, no file written).
    if (argc == 2 && std::strcmp(argv[1], kSelfCheckOption) == 0) return runSelfCheck();

    // The process environment is settled here, before any thread exists: from now on it is
    // only read (children get their variables through the environment of their start).
    const bool fromLoader = isSet("CF_LAUNCH_FROM_LOADER");
    ::unsetenv("CF_LAUNCH_FROM_LOADER");

    const CommandLine options = parseCommandLine(argc, argv, std::getenv("HOV_LIMIT_RATE"), std::getenv("HOV_LAUNCHER_LOG"));
    switch (options.action) {
    case CommandLine::Action::HELP: printUsage(stdout, argv[0]); return 0;
    case CommandLine::Action::VERSION: printVersion(); return 0;
    case CommandLine::Action::USAGE_ERROR:
        std::fprintf(stderr, "%s: %s\n", argv[0], options.error.c_str());
        printUsage(stderr, argv[0]);
        return kUsageErrorStatus;
    case CommandLine::Action::RUN: break;
    }
    forceLogging(options.log);
    DownloadUtil::setRateLimit(options.limitRate);

    // Before any thread exists, so that no thread ever takes these signals by default.
    TerminalFrontEnd::blockCloseSignals();
    // After the signals are blocked, so that this thread never takes SIGINT or SIGTERM.
    const CURLWrapper::EarlyInit curlSetUp;
    bool isWindow = false;
    const std::unique_ptr<LoopFrontEnd> frontEnd = chooseFrontEnd(argc, argv, isWindow);
    CMainProcess_LINUX host;
    host.setLaunchedFromLoader(fromLoader);
    host.setRelaunchInPlace(!isWindow);
    host.setVerifyRun(options.verify);

    int status = 0;
    frontEnd->run(
        [&] {
            status = host.init(frontEnd.get());
            if (status != 0) {
                frontEnd->close();
                return;
            }
            host.runThread();
            // While the run is on the network.
            DesktopEntry::updateForThisLauncher();
        },
        [&] { host.setCancel(); });
    // The UI has gone: like a closed window, this cancels whatever still runs.
    if (status == 0) host.setCancel();
    // Without a final result the run was cancelled before it had one (Ctrl-C, SIGTERM, close).
    const bool cancelled = !host.finalResult();
    host.onLauncherExit();
    if (isWindow) return status;
    if (const auto& relaunch = host.pendingRelaunch()) {
        relaunchInPlace(*relaunch);
        return 2;
    }
    return terminalExitStatus(status, cancelled, host.finalResult());
}
