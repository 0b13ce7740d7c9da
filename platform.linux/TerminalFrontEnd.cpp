#include "TerminalFrontEnd.h"

#include "Catalog.h"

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

// The next character of UTF-8 text at `at` (advanced past it); U+FFFD for a broken byte.
char32_t nextCharacter(const std::string& text, size_t& at) {
    const unsigned char first = static_cast<unsigned char>(text[at++]);
    if (first < 0x80) return first;
    const int more = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
    char32_t c = more == 3 ? first & 0x07 : more == 2 ? first & 0x0F : first & 0x1F;
    for (int i = 0; i < more; ++i) {
        if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
    }
    return more == 0 ? 0xFFFD : c;
}

// Columns a character takes in a terminal: two for the wide East Asian scripts.
size_t columnsOf(char32_t c) {
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

} // namespace

size_t TerminalFrontEnd::displayWidth(const std::string& text) {
    size_t columns = 0;
    for (size_t at = 0; at < text.size();) columns += columnsOf(nextCharacter(text, at));
    return columns;
}

std::string TerminalFrontEnd::cutToWidth(const std::string& text, size_t columns) {
    size_t used = 0, at = 0;
    while (at < text.size()) {
        size_t next = at;
        const size_t width = columnsOf(nextCharacter(text, next));
        if (used + width > columns) break;
        used += width;
        at = next;
    }
    return text.substr(0, at);
}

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
        if (displayWidth(line) <= room) return line;
    }
    return cutToWidth(line, room);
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
        // TRANSLATORS: the start of a status line written to a file or a pipe, such as "progress 40%".
        std::string line = _Util::Catalog::format(_("progress {percent}%"), {{"percent", std::to_string(percent)}});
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

void TerminalFrontEnd::note(const std::string& line) {
    _endProgressLine();
    std::fprintf(m_out, "%s\n", line.c_str());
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
    return _ask(title, question, action);
}

bool TerminalFrontEnd::offer(const std::string& title, const std::string& question, const std::string& action) {
    // A script never gets what it did not ask for.
    if (!::isatty(STDIN_FILENO)) return false;
    return _ask(title, question, action);
}

bool TerminalFrontEnd::_ask(const std::string& title, const std::string& question, const std::string& action) {
    _endProgressLine();
    // TRANSLATORS: the letters that answer yes at a [y/N] prompt, small then capital: the
    // first letter of your language's word for yes (German "jJ"). "y" and "Y" always do too.
    const std::string yes = _("yY");
    std::fprintf(m_out, "%s: %s\n%s", title.c_str(), question.c_str(),
                 _Util::Catalog::format(_("{action}? [y/N] "), {{"action", action}}).c_str());
    std::fflush(m_out);
    char answer[16] = {};
    if (!std::fgets(answer, sizeof answer, stdin)) return false;
    if (answer[0] == 'y' || answer[0] == 'Y') return true;
    // The translated letters may take several bytes each (Cyrillic "дД"): compare whole characters.
    const std::string given(answer);
    for (size_t at = 0; at < yes.size();) {
        size_t length = 1;
        while (at + length < yes.size() && (static_cast<unsigned char>(yes[at + length]) & 0xC0) == 0x80) ++length;
        if (given.compare(0, length, yes, at, length) == 0) return true;
        at += length;
    }
    return false;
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
