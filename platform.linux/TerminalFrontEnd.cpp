#include "TerminalFrontEnd.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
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
    if (!(fraction >= 0.0f)) fraction = 0.0f; // also NaN
    if (fraction > 1.0f) fraction = 1.0f;
    const int percent = static_cast<int>(fraction * 100.0f);
    if (m_isTerminal) {
        if (percent == m_shownPercent) return;
        m_shownPercent = percent;
        const int width = 40, filled = percent * width / 100;
        std::fprintf(m_out, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                     std::string(static_cast<size_t>(width - filled), ' ').c_str(), percent);
        m_lineOpen = true;
    } else {
        // A log keeps a line per quarter; a new phase starting again from zero starts over.
        const int quarter = percent / 25 * 25;
        if (quarter == m_shownPercent) return;
        const bool restarted = quarter < m_shownPercent;
        m_shownPercent = quarter;
        if (restarted && quarter != 0) return;
        std::fprintf(m_out, "progress %d%%\n", quarter);
    }
    std::fflush(m_out);
}

void TerminalFrontEnd::alert(const std::string& title, const std::string& message) {
    _endProgressLine();
    std::fprintf(m_out, "%s: %s\n", title.c_str(), message.c_str());
    std::fflush(m_out);
}

void TerminalFrontEnd::_endProgressLine() {
    if (!m_lineOpen) return;
    std::fputc('\n', m_out);
    m_lineOpen = false;
    m_shownPercent = -1;
}

} // namespace Launcher
