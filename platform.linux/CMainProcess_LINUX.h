#pragma once
// The Linux host of the main process: the front end's UI thread, alerts, the running game
// loader (/proc and X11), process starts through the process runner, and the lock that
// keeps a second launcher off the same installation.
#include "FrontEnd.h"
#include "InstanceLock.h"
#include "MainProcess.h"
#include "ProgressCoalescer.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Launcher {

class CMainProcess_LINUX : public MainProcess {
public:
    CMainProcess_LINUX();
    ~CMainProcess_LINUX() override;

    // Attaches the front end and initialises the run: 0 on success, 1 on failure (also for
    // a null front end or a second call).
    int init(FrontEnd* frontEnd);
    using MainProcess::init;

    // Set before init, on the main thread, before any other thread starts.
    // Whether the game loader started this launcher (read from CF_LAUNCH_FROM_LOADER by main).
    void setLaunchedFromLoader(bool value) { m_launchedFromLoader = value; }
    // In a terminal the relaunch keeps the terminal: instead of starting the relaunch tool,
    // the host only records what to start, and main replaces the process with it once the
    // run has ended and the lock is released (see pendingRelaunch()).
    void setRelaunchInPlace(bool value) { m_relaunchInPlace = value; }
    // The front end is the window: the player started the launcher from a menu, so advice
    // to use a command-line option is no help.
    void setWindow(bool value) { m_window = value; }
    // --offline: instead of a run, the installed game is started as it is (on the UI
    // thread, once init succeeded); a game that is not installed is an error.
    void startOffline();

    struct Relaunch {
        std::string executable;
        std::vector<std::string> args; // without the program
    };
    // The launcher to become, once the run is over; empty when there is none.
    const std::optional<Relaunch>& pendingRelaunch() const { return m_relaunch; }
    // The run's final code (after the game start or the relaunch); empty when the run ended
    // without one (cancelled before its result, or never started).
    std::optional<RESULT_CODE> finalResult() const { return m_finalResult; }

    bool isLaunchedFromLoader() override { return m_launchedFromLoader; }
    void showError(RESULT_CODE code) override;
    void showError(const char* message) override;

    void postResultToUIThread(RESULT_CODE code) override;
    void onVerifyReport(const std::string& text, bool final) override;
    void onNotice(const std::string& line) override;
    RESULT_CODE onPatchResult(RESULT_CODE code) override;
    void onUpdateProgress(float progress) override;
    bool lockMutex() override;
    void unlockMutex() override;
    void setLoading(bool) override {}
    void showMessageBox(const char* title, const char* message) override;
    void tryToExitLauncher() override;
    std::vector<std::string> parseCmdLineArgs() override;
    RESULT_CODE tryToForegroundApp() override;
    RESULT_CODE waitForExitApp() override;
    RESULT_CODE runLauncher(const std::vector<std::string>& args) override;
    using MainProcess::runApp;
    RESULT_CODE runApp(const std::vector<std::string>& args) override;


private:
    void _postToUIThread(std::function<void()> task);
    RESULT_CODE _runLauncher(const std::string& bundlePath, const std::vector<std::string>& args);
    RESULT_CODE _rerunForStorage();
    void _showStatus(float progress);
    // Whether the installed game can be started as it is: the loader and the game have
    // their version records and folders, and the loader its program.
    bool _installedGameIsComplete();
    void _trackOfflineStart(const char* how);

    std::atomic<FrontEnd*> m_frontEnd{nullptr};
    std::atomic<float> m_lastProgress{0.0f};
    // Phase snapshots handed to the UI thread, and those it has shown (UI thread only): a
    // coalesced progress task that runs while some are still queued behind it would draw
    // the newest status before them, and the lines would go back.
    std::atomic<uint64_t> m_phasesPosted{0};
    uint64_t m_phasesShown = 0;
    bool m_launchedFromLoader = false;
    bool m_relaunchInPlace = false;
    bool m_window = false;
    // Why the updates could not be checked, when that changes the words of the error.
    enum class Unchecked { NO, INSTALLED, NOT_INSTALLED };
    Unchecked m_unchecked = Unchecked::NO;      // UI thread
    std::optional<Relaunch> m_relaunch;         // UI thread
    std::optional<RESULT_CODE> m_finalResult;   // UI thread
    InstanceLock m_lock;
    ProgressCoalescer m_progress;
};

} // namespace Launcher
