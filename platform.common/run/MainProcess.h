#pragma once
// The platform-independent core of one launcher run. The host subclass provides the
// platform operations (messages, posting to the UI thread, processes); this class holds
// the decisions. It is the run the parts below it see through RunContext.
#include "_base.h"
#include "RunContext.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace Launcher {

class CVersionInfo;

class MainProcess : public RunContext {
public:
    MainProcess();
    ~MainProcess() override;
    MainProcess(const MainProcess&) = delete;
    MainProcess& operator=(const MainProcess&) = delete;

    static MainProcess* getInstance();

    // 0 when initialised (now or before), 1 when initialisation failed.
    virtual int init();
    virtual bool canUpdateFile() { return true; }
    virtual void postResultToUIThread(RESULT_CODE code) = 0;
    // The name is the interface's, but this is where the run's outcome is acted on (UI
    // thread): SUCCESS starts the game, NEED_RERUN relaunches; it returns the final code.
    virtual RESULT_CODE onPatchResult(RESULT_CODE code);
    void onUpdateProgress(float progress) override = 0;
    virtual void onUpdated(UPDATE) {}
    virtual void onPatchCompleted() {}
    // What a verify run found, from the worker thread; `final` for the closing summary.
    virtual void onVerifyReport(const std::string& text, bool final);
    // Something the player should hear of while the run goes on (a damaged download fetched
    // again), one line; any thread. Logged only by default.
    virtual void onNotice(const std::string& line);
    virtual bool isValidate(UPDATE type, CVersionInfo& record);
    // Take and release the instance lock (on Linux a file lock beside the storage, not a
    // mutex): false when another launcher already runs on this installation.
    virtual bool lockMutex() = 0;
    virtual void unlockMutex() = 0;
    // A hook the interface keeps; the Linux host shows nothing for it.
    virtual void setLoading(bool loading) = 0;
    virtual void showMessageBox(const char* title, const char* message) = 0;
    virtual void showError(RESULT_CODE code);
    virtual void showError(const char* message);
    virtual void tryToExitLauncher() = 0;
    virtual std::vector<std::string> parseCmdLineArgs() = 0;
    virtual RESULT_CODE tryToForegroundApp() = 0;
    virtual RESULT_CODE waitForExitApp() { return SUCCESS; }
    // Whether the game loader started this launcher (CF_LAUNCH_FROM_LOADER); a host reads
    // and removes the variable before any thread starts.
    virtual bool isLaunchedFromLoader();
    virtual RESULT_CODE runLauncher(const std::vector<std::string>& args) = 0;
    virtual RESULT_CODE runApp();
    virtual RESULT_CODE runApp(const std::vector<std::string>& args) = 0;
    virtual RESULT_CODE loadConfig();
    virtual RESULT_CODE saveConfig();

    // A verify run checks and repairs the installed game loader and game instead of
    // updating and starting them. Set before runThread().
    void setVerifyRun(bool on) { m_verifyRun = on; }
    bool isVerifyRun() const { return m_verifyRun; }

    bool runThread();
    void setCancel();
    bool isCanceled() const override { return m_isCanceled.load(); }
    void onLauncherExit();
    void sendExitLog(RESULT_CODE code);
    bool isUpdated(UPDATE type) const { return m_updated.count(type) != 0; }
    void setUpdated(UPDATE type);
    const std::vector<std::string>& CmdLineArgs();
    void setPatchResult(RESULT_CODE code);
    // Words on why the run failed, from the step that understood it; shown under the
    // fatal error. The last one set wins.
    void setFailureDetail(const std::string& detail);
    std::string failureDetail();

private:
    // False, with the error shown, when a configured server speaks TLS and this machine
    // has no CA certificates to check it with.
    bool _checkTrustStore();

    std::unordered_set<int> m_updated;
    std::thread m_thread;
    std::atomic<bool> m_isCanceled{false};
    bool m_isExiting = false;
    bool m_isInitialized = false;
    bool m_verifyRun = false;
    bool m_isExitLogSent = false;
    std::mutex m_detailLock;
    std::string m_failureDetail;
};

} // namespace Launcher
