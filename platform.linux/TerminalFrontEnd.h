#pragma once
// The front end without a window: the main thread runs a task queue, progress goes to
// standard error (one redrawn line on a terminal, a few plain lines otherwise), alerts are
// printed, and SIGINT/SIGTERM ask to close like a window's close button.
#include "UniqueFd.h"
#include "WindowFrontEnd.h"

#include <cstdio>
#include <deque>
#include <mutex>

namespace Launcher {

class TerminalFrontEnd : public LoopFrontEnd {
public:
    // Blocks SIGINT and SIGTERM for the calling thread and every thread started after it,
    // so that they arrive only through the loop. Call before any other thread starts.
    static void blockCloseSignals();

    explicit TerminalFrontEnd(FILE* out = stderr);
    ~TerminalFrontEnd() override;

    void post(std::function<void()> task) override;
    void showProgress(float fraction) override;
    void alert(const std::string& title, const std::string& message) override;
    void close() override;
    void run(std::function<void()> onShown, std::function<void()> onCloseRequested) override;

private:
    void _endProgressLine();

    FILE* m_out;
    bool m_isTerminal;
    UniqueFd m_wake;    // eventfd: tasks are waiting
    UniqueFd m_signals; // signalfd for SIGINT/SIGTERM

    std::mutex m_lock;
    std::deque<std::function<void()>> m_tasks;

    // UI thread only.
    bool m_closed = false;
    int m_shownPercent = -1; // last percentage drawn or printed
    bool m_lineOpen = false; // a redrawn progress line waits for its line feed
};

} // namespace Launcher
