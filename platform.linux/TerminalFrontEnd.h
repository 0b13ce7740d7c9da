#pragma once
// The front end without a window: the main thread runs a task queue, the status goes to
// standard error (one redrawn line on a terminal; otherwise a plain line for each phase and
// then every 10 % or 10 seconds), alerts are printed, and SIGINT/SIGTERM ask to close like
// a window's close button.
#include "sysbase/Fd.h"
#include "WindowFrontEnd.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

namespace Launcher {

class TerminalFrontEnd : public LoopFrontEnd {
public:
    // Blocks SIGINT and SIGTERM for the calling thread and every thread started after it,
    // so that they arrive only through the loop. Call before any other thread starts.
    static void blockCloseSignals();

    explicit TerminalFrontEnd(FILE* out = stderr);

    // The redrawn status line for a terminal `columns` wide: it never wraps (or the next
    // redraw would leave the rest behind), and gives up its least useful parts first: half
    // the bar, the speed, the byte counts, the bar.
    // Columns `text` (UTF-8) takes in a terminal, and its longest start that fits `columns`
    // without splitting a character.
    static size_t displayWidth(const std::string& text);
    static std::string cutToWidth(const std::string& text, size_t columns);
    static std::string statusLine(const RunStatus& status, int columns);
    ~TerminalFrontEnd() override;

    void post(std::function<void()> task) override;
    void showProgress(float fraction) override;
    void showStatus(const RunStatus& status) override;
    void note(const std::string& line) override;
    void alert(const std::string& title, const std::string& message) override;
    void report(const std::string& text, bool final) override;
    bool confirm(const std::string& title, const std::string& question, const std::string& action) override;
    bool offer(const std::string& title, const std::string& question, const std::string& action) override;
    void close() override;
    void run(std::function<void()> onShown, std::function<void()> onCloseRequested) override;

private:
    bool _ask(const std::string& title, const std::string& question, const std::string& action);
    void _endProgressLine();

    FILE* m_out;
    bool m_isTerminal;
    sysbase::Fd m_wake;    // eventfd: tasks are waiting
    sysbase::Fd m_signals; // signalfd for SIGINT/SIGTERM

    std::mutex m_lock;
    std::deque<std::function<void()>> m_tasks;

    // The terminal's width in columns, for a line that must not wrap.
    int _columns() const;

    // UI thread only.
    bool m_closed = false;
    bool m_lineOpen = false;  // a redrawn status line waits for its line feed
    std::string m_shownLine;  // the last line drawn or printed
    // Plain lines: what the last one showed, and when.
    Phase m_printedPhase = Phase::NONE;
    int m_printedComponent = -2;
    int m_printedPercent = -100;
    bool m_printedBytes = false; // the last line counted bytes, not the bar's value
    std::chrono::steady_clock::time_point m_printedAt{};
};

} // namespace Launcher
