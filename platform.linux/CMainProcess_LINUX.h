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

    void postResultToUIThread(RESULT_CODE code) override;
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

    // Where a system-wide copy of the launcher is looked for by the storage rerun.
    static constexpr const char* INSTALLED_COPY_FORMAT = "/opt/%s";

private:
    void _postToUIThread(std::function<void()> task);
    RESULT_CODE _runLauncher(const std::string& bundlePath, const std::vector<std::string>& args);
    RESULT_CODE _rerunForStorage();

    std::atomic<FrontEnd*> m_frontEnd{nullptr};
    InstanceLock m_lock;
    ProgressCoalescer m_progress;
};

} // namespace Launcher
