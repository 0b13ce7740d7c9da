/*
 * Joins a launcher run to its FrontEnd and to Linux processes, files and windows. Progress,
 * phases, reports and the result are wrapped into tasks and posted to the front end, so init has
 * to attach one first: tasks posted without it are dropped. On the UI thread the result passes
 * through onPatchResult, which may offer offline play or rerun the launcher from a user copy, and
 * showError later words the failure from what was noted there. Members without atomics, such as
 * m_unchecked and m_relaunch, rely on staying on that thread.
 */
#include "CMainProcess_LINUX.h"

#include "Catalog.h"

#include "IDFactory.h"
#include "Install.h"
#include "LauncherLog.h"
#include "LogBuilder.h"
#include "Logger.h"
#include "PathResolver.h"
#include "PlayerMessage.h"
#include "ProxyRun.h"
#include "RunningProcesses.h"
#include "Util.h"
#include "Util_File.h"
#include "Util_String.h"
#include "Util_SysInfo.h"
#include "VersionInfo.h"
#include "X11Activation.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <unistd.h>

namespace Launcher {

using _Util::Logger;

namespace {

// No separator is added, so the folder has to end with a slash; a null folder leaves a relative
// path.
std::string _getRunnableAppLoader(const char* folder) { return std::string(folder ? folder : "") + "Contents/MacOS/DAZav"; }

bool _isLoader(const std::string& executable, const std::string& loader) {
    // The comparison ignores case. An empty executable path never counts as the loader.
    return !executable.empty() && _Util::stricmp(executable.c_str(), loader.c_str()) == 0;
}

void _reportRunFailure(const char* target, const std::vector<std::string>& args, const char* desc, int code) {
    RUM::LogFactory::error("runProcess.fail")
        .putValueString("target", target)
        .putValueString("args", toString(args, " "))
        .putValueString("error_desc", desc)
        ._putValue("l", "error_code", static_cast<int32_t>(code))
        .enQueue(false);
}

} // namespace

CMainProcess_LINUX::CMainProcess_LINUX()
    : m_progress([this](std::function<void()> task) { _postToUIThread(std::move(task)); },
                 [this](float value) { _showStatus(value); }) {
    // Both this reporter and the phase callback below are registered outside the object, which is
    // why the destructor takes them back.
    PROXYRUN::setFailureReporter(_reportRunFailure);
    // Every phase is drawn, even one that ends before the next progress report would be:
    // it is taken as it is now and handed over apart from the coalesced progress.
    Status::onPhaseChange([this] {
        // A phase that comes before init has attached a front end is neither posted nor counted,
        // so the two counters stay in step.
        if (!m_frontEnd.load()) return;
        RunStatus status = Status::snapshot();
        status.progress = m_lastProgress.load();
        // Counted before posting: if the task ran first, m_phasesShown could be ahead of
        // m_phasesPosted and _showStatus would skip a progress update for no reason.
        ++m_phasesPosted;
        _postToUIThread([this, status] {
            // The count goes up even when there is no front end to draw on, since a missed step
            // would keep the counters unequal and silence _showStatus for good.
            ++m_phasesShown;
            if (FrontEnd* frontEnd = m_frontEnd.load()) frontEnd->showStatus(status);
        });
    });
}

CMainProcess_LINUX::~CMainProcess_LINUX() {
    // The worker reports progress through members of this class: it must end first.
    onLauncherExit();
    // The callback captured this object, so it is removed before the members it uses are
    // destroyed.
    Status::onPhaseChange(nullptr);
    PROXYRUN::setFailureReporter(nullptr);
}

int CMainProcess_LINUX::init(FrontEnd* frontEnd) {
    if (!frontEnd || m_frontEnd.load()) return 1;
    // Stored before the base class initialises, so that messages raised during initialisation
    // already have a front end to go to.
    m_frontEnd.store(frontEnd);
    return MainProcess::init();
}

void CMainProcess_LINUX::_postToUIThread(std::function<void()> task) {
    // Without a front end the task is discarded, not kept for later.
    if (FrontEnd* frontEnd = m_frontEnd.load()) frontEnd->post(std::move(task));
}

void CMainProcess_LINUX::postResultToUIThread(RESULT_CODE code) {
    // The last progress (100% after a success) is shown before the result ends the run.
    m_progress.flush();
    _postToUIThread([this, code] { setPatchResult(code); });
}

void CMainProcess_LINUX::onVerifyReport(const std::string& text, bool final) {
    MainProcess::onVerifyReport(text, final);
    _postToUIThread([this, text, final] {
        if (FrontEnd* frontEnd = m_frontEnd.load()) frontEnd->report(text, final);
    });
}

void CMainProcess_LINUX::onNotice(const std::string& line) {
    MainProcess::onNotice(line);
    _postToUIThread([this, line] {
        if (FrontEnd* frontEnd = m_frontEnd.load()) frontEnd->note(line);
    });
}

void CMainProcess_LINUX::onUpdateProgress(float progress) {
    // Kept even when nothing is drawn, because the next phase snapshot takes its progress from
    // here and not from the coalescer.
    m_lastProgress.store(progress);
    if (m_frontEnd.load()) m_progress.report(progress);
}

void CMainProcess_LINUX::_showStatus(float progress) {
    // With three phases posted and two shown, this returns without drawing; once the third task
    // has run, both counters are 3 and progress is drawn again. m_phasesShown is a plain integer,
    // so this has to run on the UI thread.
    FrontEnd* frontEnd = m_frontEnd.load();
    // The queued phases come first; the next progress task shows what follows them.
    if (!frontEnd || m_phasesShown != m_phasesPosted.load()) return;
    RunStatus status = Status::snapshot();
    status.progress = progress;
    frontEnd->showStatus(status);
}

void CMainProcess_LINUX::showError(RESULT_CODE code) {
    // Codes that are not meant for the player end here, before any log is requested for the next
    // run.
    if (!isVisibleError(code)) return;
    FailureFacts facts;
    facts.code = code;
    facts.network = NetTrouble::worst();
    facts.detail = failureDetail();
    facts.puid = _Util::TSingletone<RUM::IDFactory>::getInstance().getPUID();
    facts.logFile = logFilePath();
    facts.logging = isLogging();
    facts.window = m_window;
    // From a menu there is no --log to add: the next start writes its log by itself.
    if (m_window && !facts.logging) facts.logsNextRun = requestLogForNextRun();
    if (isVerifyRun()) {
        // The terminal has printed the report already; the window shows only this alert.
        if (!m_window) facts.detail.clear();
        // With either code the check never got its list of files, so the words say that the game
        // was not verified instead of describing an update failure.
        if (code == FAIL_TO_DOWNLOAD_CONFIG || code == FAIL_TO_LOAD_REMOTE_VERSION)
            facts.words = unverifiedMessage(code, facts.network);
    }
    // Set by onPatchResult or startOffline earlier on the UI thread. onPatchResult leaves it at NO
    // in a verify run, so the words chosen above are not replaced from there.
    switch (m_unchecked) {
    case Unchecked::INSTALLED:
        // The window offered to play, and the player chose to close: nothing more to say.
        if (m_window) return;
        facts.words = uncheckedGameMessage();
        break;
    case Unchecked::NOT_INSTALLED: facts.words = notInstalledMessage(code, facts.network); break;
    case Unchecked::NO: break;
    }
    showMessageBox(P_("title", "Error"), fatalErrorText(facts).c_str());
}

void CMainProcess_LINUX::showError(const char* message) {
    // The start-up's own words ("Invalid brand"), then what a player can do about them.
    const PlayerMessage words = playerMessage(INVALID_BRAND);
    std::string text = std::string(message ? _(message) : "") + "\n" + words.what + "\n" + words.hint;
    const std::string log = logFilePath();
    // The path is mentioned just when logging is on, since otherwise the player would be sent to a
    // log this run does not write.
    if (!log.empty() && isLogging()) text += "\n" + _Util::Catalog::format(_("Log: {file}"), {{"file", log}});
    showMessageBox(P_("title", "Error"), text.c_str());
}

void CMainProcess_LINUX::showMessageBox(const char* title, const char* message) {
    // Null texts become empty strings here, so callers may pass null for either one.
    if (FrontEnd* frontEnd = m_frontEnd.load()) frontEnd->alert(title ? title : "", message ? message : "");
}

void CMainProcess_LINUX::tryToExitLauncher() {
    FrontEnd* frontEnd = m_frontEnd.load();
    if (frontEnd) frontEnd->post([frontEnd] { frontEnd->close(); });
}

bool CMainProcess_LINUX::lockMutex() {
    const std::string path = std::string(PathResolver::LauncherStoragePath()) + ".lock";
    switch (m_lock.acquire(path)) {
    // True lets the run go on, and that is also the answer when no lock could be made; false is
    // returned solely when another launcher holds it.
    case InstanceLock::State::HELD: return true;
    case InstanceLock::State::BUSY: {
        // One line, and the running launcher's window in front where there is one.
        const int holder = InstanceLock::holderOf(path);
        // The window search is skipped when no holder is known, and the message then says that one
        // is already running without claiming that its window is in front.
        const bool raised = holder > 0 && X11::activateWindowOf(holder) == X11::Activation::ACTIVATED;
        Logger::debug("another launcher (%d) holds %s", holder, path.c_str());
        showMessageBox(P_("title", "Already running"), raised ? _("The launcher is already running: its window is in front.")
                                                              : _("The launcher is already running; only one can run at a time."));
        return false;
    }
    case InstanceLock::State::UNAVAILABLE:
        // A storage that cannot be written is reported by the run itself (and may lead to
        // the storage rerun); refusing here would end the launcher without a word.
        Logger::debug("no instance lock at %s", path.c_str());
        return true;
    }
    return true;
}

void CMainProcess_LINUX::unlockMutex() { m_lock.release(); }

// Splits the kernel's null-separated argument list, with the program itself as the first entry.
// For "a", null, "--log", null the pieces start at 0 and 2, and the next start, 8, equals the
// size, so the final null adds no empty argument. Two nulls in a row do give an empty argument,
// which keeps the positions right.
std::vector<std::string> CMainProcess_LINUX::parseCmdLineArgs() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

// SUCCESS means that no loader was found and a start may go on. RUNNING_GAME means that one runs
// and was raised, or that there is no display to raise it on. FAIL_TO_FOREGROUND_GAME means that
// at least one runs but no window could be brought forward.
RESULT_CODE CMainProcess_LINUX::tryToForegroundApp() {
    Logger::debug("[tryToForegroundApp] Start!!");
    const std::string loader = _getRunnableAppLoader(PathResolver::getUpdatePath(UPDATE_APP_LOADER));
    RESULT_CODE result = SUCCESS;
    bool activated = false;
    forEachRunningProcess([&](int pid, const std::string& executable) {
        if (!_isLoader(executable, loader)) return false;
        Logger::debug("[tryToForegroundApp] Process exists %d %s", pid, executable.c_str());
        // Set before trying the window, so that a refused activation is still told apart from no
        // game at all by the check after the loop.
        result = RUNNING_GAME;
        switch (X11::activateWindowOf(pid)) {
        case X11::Activation::ACTIVATED: activated = true; break;
        // Without a display there is no window to raise: the running game is as far in
        // front as it can be, so this launcher steps aside quietly.
        case X11::Activation::NO_DISPLAY: activated = true; break;
        case X11::Activation::NOT_REGULAR:
        case X11::Activation::REFUSED: break;
        }
        return activated;
    });
    if (result == RUNNING_GAME && !activated) return FAIL_TO_FOREGROUND_GAME;
    return result;
}

RESULT_CODE CMainProcess_LINUX::waitForExitApp() {
    Logger::debug("[waitForExitApp] Start!!");
    const std::string loader = _getRunnableAppLoader(PathResolver::getUpdatePath(UPDATE_APP_LOADER));
    forEachRunningProcess([&](int pid, const std::string& executable) {
        if (!_isLoader(executable, loader)) return false;
        Logger::debug("[waitForExitApp] Process exists %d %s", pid, executable.c_str());
        PROXYRUN::waitForAppTerminated(pid, 3000);
        // False for every match as well, so this callback never asks for the search to end and
        // further loader processes are waited for too.
        return false;
    });
    // The same code comes back whether or not a loader was found, so callers cannot learn from it
    // that the game has gone.
    return SUCCESS;
}

bool CMainProcess_LINUX::_installedGameIsComplete() {
    // A skipped part needs no version record, but the loader program below is checked even when
    // the loader itself is skipped.
    for (UPDATE type : {UPDATE_APP_LOADER, UPDATE_APP_GAME})
        if (!isSkip(type) && CVersionInfo::getInstance(type).version.empty()) return false;
    const std::string loader = _getRunnableAppLoader(PathResolver::getUpdatePath(UPDATE_APP_LOADER));
    return ::access(loader.c_str(), X_OK) == 0;
}

void CMainProcess_LINUX::_trackOfflineStart(const char* how) {
    Logger::debug("the installed game starts without an update check (%s)", how);
    RUM::LogFactory::track("launcher.offline_start")
        .putValueString("how", how)
        .putValueString("AppGameVersion", CVersionInfo::getInstance(UPDATE_APP_GAME).version)
        .enQueue(false);
}

void CMainProcess_LINUX::startOffline() {
    RESULT_CODE result = tryToForegroundApp();
    // SUCCESS from tryToForegroundApp means that no game is running yet. Any other code is posted
    // unchanged, so a game already running is not started twice.
    if (result == SUCCESS) {
        if (_installedGameIsComplete()) {
            _trackOfflineStart("option");
        } else {
            m_unchecked = Unchecked::NOT_INSTALLED;
            // This is not one of the two codes for which onPatchResult offers offline play, so the
            // player gets no question, and showError finds the reason in m_unchecked.
            result = NOT_EXISTS_RUN_FILE;
        }
    }
    postResultToUIThread(result);
}

RESULT_CODE CMainProcess_LINUX::onPatchResult(RESULT_CODE code) {
    // No update document could be had: an installed game can still be played.
    if ((code == FAIL_TO_DOWNLOAD_CONFIG || code == FAIL_TO_LOAD_REMOTE_VERSION) && !isVerifyRun()) {
        // Three ways out: an incomplete game keeps its error and is noted as not installed; an
        // accepted offer turns the code into SUCCESS, so the rest of the method treats it like a
        // finished update; a declined offer, or no front end to ask, keeps the error and notes
        // that the game is installed.
        if (!_installedGameIsComplete()) {
            m_unchecked = Unchecked::NOT_INSTALLED;
        } else if (FrontEnd* frontEnd = m_frontEnd.load();
                   frontEnd && frontEnd->offer(P_("title", "Play offline"), uncheckedGameQuestion(), P_("button", "Play offline"))) {
            _trackOfflineStart("offered");
            code = SUCCESS;
        } else {
            m_unchecked = Unchecked::INSTALLED;
        }
    }
    // A verify run starts nothing, so it must not announce the starting phase even when it
    // succeeds.
    if (code == SUCCESS && !isVerifyRun()) {
        Status::setPhase(Phase::STARTING);
        _showStatus(1.0f);
    }
    // A storage failure goes to the rerun instead of the base class. What is stored next is the
    // code after that step, so a rerun under way is recorded as RESTART and not as the failure
    // that led to it.
    const RESULT_CODE result = code == FAIL_TO_INIT_STORAGE ? _rerunForStorage() : MainProcess::onPatchResult(code);
    m_finalResult = result;
    return result;
}

RESULT_CODE CMainProcess_LINUX::_rerunForStorage() {
    const char* tried = _Util::getEnvVar("QB_ENV_RERUN_FOR_STORAGE");
    // The mark set by an earlier rerun ends the chain: if the copy cannot use its storage either,
    // the failure is reported instead of starting launchers without end.
    if (tried && *tried) return FAIL_TO_INIT_STORAGE;
    const std::string bundle = _Util::trimSlashes(PathResolver::LauncherPath());
    if (bundle.empty()) return FAIL_TO_INIT_STORAGE;
    const std::string installed = Install::userCopyPath(bundle);
    // When this launcher already is the user's copy, there is no other place to run from.
    if (installed.empty() || installed == bundle) return FAIL_TO_INIT_STORAGE;
    // A copy made before is run as it is: it keeps itself up to date.
    std::string why;
    if (!_Util::existsDirectory(installed) && !Install::putBundle(bundle, installed, why)) {
        Logger::debug("%s", why.c_str());
        return FAIL_TO_INIT_STORAGE;
    }
    // Has to be recorded before the start below, so that the next launcher can find it in its
    // environment.
    _Util::setEnvVar("QB_ENV_RERUN_FOR_STORAGE", "1");
    Logger::debug("rerun for init storage - %s", installed.c_str());
    // The copy started there checks the same lock; it must find it free.
    unlockMutex();
    // RESTART tells the caller that another launcher takes over. For an in-place relaunch SUCCESS
    // means just that the start was recorded, not that it has happened.
    return _runLauncher(installed, {"rerun"}) == SUCCESS ? RESTART : FAIL_TO_INIT_STORAGE;
}

RESULT_CODE CMainProcess_LINUX::runLauncher(const std::vector<std::string>& args) {
    return _runLauncher(PathResolver::getUpdatePathWithTrimSlash(UPDATE_LAUNCHER), args);
}

RESULT_CODE CMainProcess_LINUX::_runLauncher(const std::string& bundlePath, const std::vector<std::string>& args) {
    if (m_relaunchInPlace) {
        const std::string executable = PROXYRUN::resolveExecutable(bundlePath.c_str());
        // Checked now, while a failure can still be returned as a code; once m_relaunch is set,
        // the run ends as if the relaunch had worked.
        if (executable.empty() || ::access(executable.c_str(), X_OK) != 0) {
            Logger::debug("[_runLauncher] no launcher to run in %s", bundlePath.c_str());
            return FAIL_TO_RUN_PROXYRUN;
        }
        Logger::debug("[_runLauncher] in place: %s %s", executable.c_str(), toString(args, " ").c_str());
        m_relaunch = Relaunch{executable, args};
        return SUCCESS;
    }
    const std::string tool = PathResolver::resourceInLauncherBundle("proxyrun");
    const std::string pid = _Util::formatString("%d", static_cast<int>(::getpid()));
    Logger::debug("[_runLauncher] strPID %s", pid.c_str());
    // The order is fixed: mode, this process's id, bundle, then the new launcher's own arguments.
    // A storage rerun from process 4242 passes the mode, "4242", the copy's path and "rerun".
    std::vector<std::string> toolArgs = {PROXYRUN::toString(PROXYRUN::MODE_RELAUNCH), pid, bundlePath};
    toolArgs.insert(toolArgs.end(), args.begin(), args.end());
    Logger::debug("[_runLauncher] %s %s", tool.c_str(), toString(args, " ").c_str());
    // SUCCESS here says that the tool was launched; what becomes of the new launcher is not known
    // at this point.
    return PROXYRUN::RunCommand(tool.c_str()).setArgs(toolArgs).launch() ? SUCCESS : FAIL_TO_RUN_PROXYRUN;
}

RESULT_CODE CMainProcess_LINUX::runApp(const std::vector<std::string>& args) {
    const std::string bundle = PathResolver::getUpdatePathWithTrimSlash(UPDATE_APP_LOADER);
    // Gets the loader's bundle folder without its trailing slash, not the path of the program
    // inside that _getRunnableAppLoader builds.
    if (PROXYRUN::runProcess(bundle.c_str(), args, false)) return SUCCESS;
    Logger::debug("fail to _runProcess %s %s", bundle.c_str(), toString(args, " ").c_str());
    return FAIL_TO_RUN_PROCESS;
}

} // namespace Launcher
