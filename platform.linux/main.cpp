// The launcher: reads its command line, picks the window or the terminal, then runs one
// update run through the host. In the window the exit status is 1 only when the run could
// not be initialised; in a terminal it tells a script what happened (see exitStatus).
#include "CMainProcess_LINUX.h"
#include "Config.h"
#include "CURLWrapper.h"
#include "CommandLine.h"
#include "DesktopEntry.h"
#include "DownloadUtil.h"
#include "InstanceLock.h"
#include "Install.h"
#include "LauncherCheck.h"
#include "LauncherLog.h"
#include "PathResolver.h"
#include "TerminalFrontEnd.h"
#include "Util.h"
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
#include <filesystem>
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

// Becomes `executable` in this process, keeping the terminal and the shell's wait.
// Returns only when that failed, with errno set.
void becomeProgram(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {executable};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = _Util::childEnvironment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    // SIGINT and SIGTERM stay blocked: one that arrives now is taken by the new launcher.
    ::execve(executable.c_str(), argv.data(), envp.data());
}

// Becomes the new launcher after a self-update. Returns only when that failed.
void relaunchInPlace(const CMainProcess_LINUX::Relaunch& relaunch) {
    becomeProgram(relaunch.executable, relaunch.args);
    std::fprintf(stderr, "The launcher updated itself but could not start its new version (%s: %s).\n"
                         "Start the launcher again by hand.\n",
                 relaunch.executable.c_str(), std::strerror(errno));
}

// --uninstall: the game's files, the launcher's temporary files, its menu entry and the
// launcher itself, after the player said yes; the player's own items stay.
Install::Outcome uninstallThisLauncher(FrontEnd& frontEnd) {
    const std::string bundle = _Util::trimSlashes(PathResolver::LauncherPath());
    InstanceLock lock;
    if (lock.acquire(std::string(PathResolver::LauncherStoragePath()) + ".lock") == InstanceLock::State::BUSY)
        return {1, "The launcher is running. Close it, then uninstall again.\n", {}};
    std::string name = _Util::bundleInfoString(bundle, "CFBundleName");
    if (name.empty()) name = "the game";
    if (!frontEnd.confirm("Uninstall", "Remove " + name + " and its launcher from this computer? Your own items in "
                                       "the game's folder (saved games, settings) are kept.", "Uninstall"))
        return {130, "Nothing was removed.\n", {}};
    // The game's folder is named by the launcher's configuration; only a folder right inside
    // the data folder is taken for it.
    std::string game, temp;
    if (_Util::TSingletone<Config>::getInstance().loadFile(PathResolver::DefaultConfigPath()) == SUCCESS) {
        const std::filesystem::path folder =
            std::filesystem::path(_Util::trimSlashes(PathResolver::PersistStoragePath())).lexically_normal();
        const std::string leaf = folder.filename().string();
        if (!leaf.empty() && leaf != "." && leaf != ".." &&
            folder.parent_path() == std::filesystem::path(_Util::trimSlashes(PathResolver::AppDataRoot())).lexically_normal()) {
            game = folder.string();
            temp = _Util::trimSlashes(PathResolver::QBTmpPath());
        }
    }
    Install::Outcome outcome = Install::uninstall(bundle, game, temp);
    if (game.empty()) {
        outcome.text += "The game's folder is not known (the launcher's configuration cannot be read, or names a folder outside "
                        "the data folder): remove it by hand.\n";
        outcome.status = 2;
    }
    return outcome;
}

// --install and --uninstall go through the same front end as a run, so that a player who
// started the installer from a file manager, with no terminal, sees what happened.
int runInstallation(const CommandLine& options, int& argc, char**& argv) {
    TerminalFrontEnd::blockCloseSignals();
    bool isWindow = false;
    const std::unique_ptr<LoopFrontEnd> frontEnd = chooseFrontEnd(argc, argv, isWindow);
    const bool installing = options.action == CommandLine::Action::INSTALL;
    Install::Outcome outcome;
    frontEnd->run(
        [&] {
            outcome = installing ? Install::install(_Util::trimSlashes(PathResolver::LauncherPath()))
                                 : uninstallThisLauncher(*frontEnd);
            const bool startsNow = installing && outcome.status == 0 && options.start;
            if (isWindow && !startsNow) frontEnd->alert(installing ? "Install" : "Uninstall", outcome.text);
            frontEnd->close();
        },
        [] {});
    if (!isWindow) std::fputs(outcome.text.c_str(), outcome.status == 0 ? stdout : stderr);
    if (installing && outcome.status == 0 && options.start) {
        if (outcome.executable.empty()) return 2;
        becomeProgram(outcome.executable, {});
        std::fprintf(stderr, "The launcher is installed but could not be started (%s: %s).\n",
                     outcome.executable.c_str(), std::strerror(errno));
        return 2;
    }
    return outcome.status;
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
    case CommandLine::Action::INSTALL:
    case CommandLine::Action::UNINSTALL: return runInstallation(options, argc, argv);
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
