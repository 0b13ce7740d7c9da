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

    std::atomic<FrontEnd*> m_frontEnd{nullptr};
    std::atomic<float> m_lastProgress{0.0f};
    bool m_launchedFromLoader = false;
    bool m_relaunchInPlace = false;
    std::optional<Relaunch> m_relaunch;         // UI thread
    std::optional<RESULT_CODE> m_finalResult;   // UI thread
    InstanceLock m_lock;
    ProgressCoalescer m_progress;
};

} // namespace Launcher
