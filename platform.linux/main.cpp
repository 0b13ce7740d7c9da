// The launcher: reads its command line, picks the window or the terminal, then runs one
// update run through the host. In the window the exit status is 1 only when the run could
// not be initialised; in a terminal it tells a script what happened (see exitStatus).
#include "CMainProcess_LINUX.h"
#include "Catalog.h"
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

#include <algorithm>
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
        if (wantWindow) std::fprintf(stderr, "%s\n", _("The window cannot be shown; using the terminal."));
    }
    return std::make_unique<TerminalFrontEnd>();
}

// The player's language: the desktop's choice, then the game's configured language, then
// English. Read before anything is said, --help included.
void chooseLanguage() {
    Config& config = _Util::TSingletone<Config>::getInstance();
    const bool loaded = config.loadFile(PathResolver::DefaultConfigPath()) == SUCCESS;
    const std::string resources = PathResolver::LauncherResourcePath();
    if (!resources.empty())
        _Util::Catalog::select(resources + "locale", _Util::Catalog::preferredLanguages(loaded ? config.language : ""));
}

void printVersion() {
    const std::string bundle = _Util::trimSlashes(PathResolver::LauncherPath());
    std::string name = bundle.empty() ? std::string() : _Util::bundleInfoString(bundle, "CFBundleName");
    if (name.empty()) name = "HOV.launcher";
    const std::string& version = CVersionInfo::getInstance(UPDATE_LAUNCHER).version;
    std::printf("%s %s\n", name.c_str(), version.empty() ? _("(unknown version)") : version.c_str());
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
    const std::string why = relaunch.executable + ": " + std::strerror(errno);
    std::fprintf(stderr, "%s\n", _Util::Catalog::format(_("The launcher updated itself but could not start its new "
                                                           "version ({why}).\nStart the launcher again by hand."),
                                                         {{"why", why}}).c_str());
}

// --uninstall: the game's files, the launcher's temporary files, its menu entry and the
// launcher itself, after the player said yes; the player's own items stay.
Install::Outcome uninstallThisLauncher(FrontEnd& frontEnd) {
    const std::string bundle = _Util::trimSlashes(PathResolver::LauncherPath());
    InstanceLock lock;
    if (lock.acquire(std::string(PathResolver::LauncherStoragePath()) + ".lock") == InstanceLock::State::BUSY)
        return {1, std::string(_("The launcher is running. Close it, then uninstall again.")) + "\n", {}};
    std::string name = _Util::bundleInfoString(bundle, "CFBundleName");
    const std::string question =
        name.empty() ? std::string(_("Remove the game and its launcher from this computer? Your own items in the game's "
                                     "folder (saved games, settings) are kept."))
                     : _Util::Catalog::format(_("Remove {name} and its launcher from this computer? Your own items in the "
                                                "game's folder (saved games, settings) are kept."),
                                              {{"name", name}});
    if (!frontEnd.confirm(P_("title", "Uninstall"), question, P_("button", "Uninstall")))
        return {130, std::string(_("Nothing was removed.")) + "\n", {}};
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
        outcome.text += std::string(_("The game's folder is not known (the launcher's configuration cannot be read, or "
                                      "names a folder outside the data folder): remove it by hand.")) + "\n";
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
            if (isWindow && !startsNow) frontEnd->alert(installing ? P_("title", "Install") : P_("title", "Uninstall"), outcome.text);
            frontEnd->close();
        },
        [] {});
    if (!isWindow) std::fputs(outcome.text.c_str(), outcome.status == 0 ? stdout : stderr);
    if (installing && outcome.status == 0 && options.start) {
        if (outcome.executable.empty()) return 2;
        becomeProgram(outcome.executable, {});
        const std::string why = outcome.executable + ": " + std::strerror(errno);
        std::fprintf(stderr, "%s\n", _Util::Catalog::format(_("The launcher is installed but could not be started ({why})."),
                                                             {{"why", why}}).c_str());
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

    chooseLanguage();
    const CommandLine options = parseCommandLine(argc, argv, std::getenv("HOV_LIMIT_RATE"), std::getenv("HOV_LAUNCHER_LOG"),
                                                 std::getenv("HOV_SLOW_WINDOW"));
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
    // A run that failed in the window asks for a log of the next one (it cannot be given --log).
    forceLogging(takeLogRequest() || options.log);
    DownloadUtil::setRateLimit(options.limitRate);
    if (options.slowWindow > 0) DownloadUtil::setSlowWindow(options.slowWindow);

    // Before any thread exists, so that no thread ever takes these signals by default.
    TerminalFrontEnd::blockCloseSignals();
    // After the signals are blocked, so that this thread never takes SIGINT or SIGTERM.
    const CURLWrapper::EarlyInit curlSetUp;
    bool isWindow = false;
    const std::unique_ptr<LoopFrontEnd> frontEnd = chooseFrontEnd(argc, argv, isWindow);
    CMainProcess_LINUX host;
    host.setLaunchedFromLoader(fromLoader);
    host.setRelaunchInPlace(!isWindow);
    host.setWindow(isWindow);
    host.setVerifyRun(options.verify);

    int status = 0;
    frontEnd->run(
        [&] {
            status = host.init(frontEnd.get());
            if (status != 0) {
                frontEnd->close();
                return;
            }
            if (options.offline) host.startOffline();
            else host.runThread();
            // While the run is on the network.
            DesktopEntry::updateForThisLauncher();
        },
        [&] { host.setCancel(); });
    // The UI has gone: like a closed window, this cancels whatever still runs.
    if (status == 0) host.setCancel();
    // Without a final result the run was cancelled before it had one (Ctrl-C, SIGTERM, close).
    const bool cancelled = !host.finalResult();
    host.onLauncherExit();
    if (status == 0 && (cancelled || host.finalResult() == USERCANCELED))
        std::fprintf(stderr, "%s\n", _("Stopped. Anything already downloaded is kept: the next start continues from there."));
    if (isWindow) return status;
    if (const auto& relaunch = host.pendingRelaunch()) {
        relaunchInPlace(*relaunch);
        return 2;
    }
    return terminalExitStatus(status, cancelled, host.finalResult());
}
