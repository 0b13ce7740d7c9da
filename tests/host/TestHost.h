#pragma once
// A host of the main process without a window: it records alerts, progress, posted
// results and process starts, and answers the platform questions as a test sets them.
#include "MainProcess.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TestHost : public Launcher::MainProcess {
public:
    using RESULT_CODE = Launcher::RESULT_CODE;

    ~TestHost() override { onLauncherExit(); }

    // What the test lets the platform answer.
    bool lockAnswer = true;
    bool canUpdate = true;
    RESULT_CODE foregroundAnswer = Launcher::SUCCESS;
    RESULT_CODE runAppAnswer = Launcher::SUCCESS;
    RESULT_CODE runLauncherAnswer = Launcher::SUCCESS;
    std::vector<std::string> args;

    // What the host was asked to do.
    struct Alert {
        std::string title, message;
    };
    std::vector<Alert> alerts;
    std::vector<std::vector<std::string>> appStarts;
    std::vector<std::vector<std::string>> launcherStarts;
    int unlockCalls = 0;
    int exitRequests = 0;
    int waitForExitCalls = 0;
    int foregroundCalls = 0;

    // Waits for the worker's result, as a UI thread would receive it.
    std::optional<RESULT_CODE> waitForResult(std::chrono::seconds timeout = std::chrono::seconds(120)) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_posted.wait_for(lock, timeout, [&] { return m_result.has_value(); });
        return m_result;
    }
    std::vector<float> progress() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_progress;
    }
    // A hook run on the worker for every progress report (for example to cancel midway).
    std::function<void(float)> onProgress;

    bool canUpdateFile() override { return canUpdate; }
    void postResultToUIThread(RESULT_CODE code) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_result = code;
        m_posted.notify_all();
    }
    void onUpdateProgress(float value) override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_progress.size() < 100000) m_progress.push_back(value);
        }
        if (onProgress) onProgress(value);
    }
    bool lockMutex() override { return lockAnswer; }
    void unlockMutex() override { ++unlockCalls; }
    void setLoading(bool) override {}
    void showMessageBox(const char* title, const char* message) override { alerts.push_back({title, message}); }
    void tryToExitLauncher() override { ++exitRequests; }
    std::vector<std::string> parseCmdLineArgs() override { return args; }
    RESULT_CODE tryToForegroundApp() override {
        ++foregroundCalls;
        return foregroundAnswer;
    }
    RESULT_CODE waitForExitApp() override {
        ++waitForExitCalls;
        return Launcher::SUCCESS;
    }
    RESULT_CODE runLauncher(const std::vector<std::string>& a) override {
        launcherStarts.push_back(a);
        return runLauncherAnswer;
    }
    using MainProcess::runApp;
    RESULT_CODE runApp(const std::vector<std::string>& a) override {
        appStarts.push_back(a);
        return runAppAnswer;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_posted;
    std::optional<RESULT_CODE> m_result;
    std::vector<float> m_progress;
};
