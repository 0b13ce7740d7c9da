#include "TerminalFrontEnd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace Launcher {

namespace {

sigset_t closeSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void TerminalFrontEnd::blockCloseSignals() {
    const sigset_t set = closeSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminalFrontEnd::TerminalFrontEnd(FILE* out)
    : m_out(out), m_isTerminal(::isatty(::fileno(out)) == 1), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    blockCloseSignals();
    const sigset_t set = closeSignals();
    m_signals.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

TerminalFrontEnd::~TerminalFrontEnd() = default;

void TerminalFrontEnd::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_tasks.push_back(std::move(task));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake.get(), &one, sizeof one);
}

void TerminalFrontEnd::run(std::function<void()> onShown, std::function<void()> onCloseRequested) {
    if (onShown) post(std::move(onShown));
    while (!m_closed) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_tasks.empty()) {
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
        }
        if (task) {
            task();
            continue;
        }
        pollfd fds[2] = {{m_wake.get(), POLLIN, 0}, {m_signals.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_wake.get(), &count, sizeof count);
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info {};
            while (::read(m_signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                _endProgressLine();
                if (onCloseRequested) onCloseRequested();
            }
        }
    }
    _endProgressLine();
    std::fflush(m_out);
}

void TerminalFrontEnd::close() { m_closed = true; }

void TerminalFrontEnd::showProgress(float fraction) {
    RunStatus status;
    status.progress = fraction;
    showStatus(status);
}

namespace {

// The status as a percentage: of the bytes where they are known, else the progress value.
int percentOf(const RunStatus& status) {
    double fraction = status.total > 0 ? static_cast<double>(status.done) / static_cast<double>(status.total)
                                       : static_cast<double>(status.progress);
    if (!(fraction >= 0.0)) fraction = 0.0; // also NaN
    if (fraction > 1.0) fraction = 1.0;
    return static_cast<int>(fraction * 100.0);
}

} // namespace

int TerminalFrontEnd::_columns() const {
    winsize size {};
    if (::ioctl(::fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

std::string TerminalFrontEnd::statusLine(const RunStatus& status, int columns) {
    const int percent = percentOf(status);
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    const size_t room = static_cast<size_t>(std::max(columns - 1, 1));
    using namespace Status;
    const struct {
        int bar;
        unsigned details;
    } tries[] = {{20, ALL_DETAILS}, {10, ALL_DETAILS}, {10, BYTES | TIME_LEFT}, {10, TIME_LEFT}, {0, TIME_LEFT}, {0, 0}};
    std::string line;
    for (const auto& t : tries) {
        const int filled = percent * t.bar / 100;
        line = t.bar == 0 ? std::to_string(percent) + "%"
                          : "[" + std::string(static_cast<size_t>(filled), '#') +
                                std::string(static_cast<size_t>(t.bar - filled), ' ') + "] " + number;
        const std::string words = describe(status, t.details);
        if (!words.empty()) line += " " + words;
        if (line.size() <= room) return line;
    }
    line.resize(room);
    return line;
}

void TerminalFrontEnd::showStatus(const RunStatus& status) {
    const int percent = percentOf(status);
    if (m_isTerminal) {
        const std::string line = statusLine(status, _columns());
        if (line == m_shownLine && m_lineOpen) return;
        m_shownLine = line;
        std::fprintf(m_out, "\r%s\x1b[K", line.c_str());
        m_lineOpen = true;
    } else {
        // A log gets a line when a phase starts, then one every 10 % or 10 seconds.
        const auto now = std::chrono::steady_clock::now();
        const bool newPhase = status.phase != m_printedPhase || status.component != m_printedComponent;
        // A phase may start on the bar's value and go on in bytes: the first count of bytes
        // starts its own series of lines.
        const bool firstBytes = status.total > 0 && !m_printedBytes;
        const bool moved = firstBytes || percent >= m_printedPercent + 10 || (percent == 100 && m_printedPercent != 100);
        const bool due = now - m_printedAt >= std::chrono::seconds(10) && percent != m_printedPercent;
        if (!newPhase && !moved && !due) return;
        std::string line = "progress " + std::to_string(percent) + "%";
        if (const std::string words = Status::describe(status); !words.empty()) line += ": " + words;
        if (line == m_shownLine) return;
        m_printedPhase = status.phase;
        m_printedComponent = status.component;
        m_printedPercent = percent;
        m_printedBytes = status.total > 0;
        m_printedAt = now;
        m_shownLine = line;
        std::fprintf(m_out, "%s\n", line.c_str());
    }
    std::fflush(m_out);
}

void TerminalFrontEnd::alert(const std::string& title, const std::string& message) {
    _endProgressLine();
    std::fprintf(m_out, "%s: %s\n", title.c_str(), message.c_str());
    std::fflush(m_out);
}

bool TerminalFrontEnd::confirm(const std::string& title, const std::string& question, const std::string& action) {
    // Asked only of a person at a terminal; a script has said what it wants already.
    if (!::isatty(STDIN_FILENO)) return true;
    _endProgressLine();
    std::fprintf(m_out, "%s: %s\n%s? [y/N] ", title.c_str(), question.c_str(), action.c_str());
    std::fflush(m_out);
    char answer[16] = {};
    if (!std::fgets(answer, sizeof answer, stdin)) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

void TerminalFrontEnd::report(const std::string& text, bool final) {
    // The findings are the command's output, for a script to read; the status stays apart.
    // Each component's report ends with its summary already: the final one adds nothing.
    if (final) return;
    _endProgressLine();
    std::fflush(m_out);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void TerminalFrontEnd::_endProgressLine() {
    if (!m_lineOpen) return;
    std::fputc('\n', m_out);
    m_lineOpen = false;
    m_shownLine.clear();
}

} // namespace Launcher
