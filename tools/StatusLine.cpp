/*
 * Draws one progress line on standard error and rewrites it in place. update() stores the new
 * figures under the lock and calls draw(), which limits the pace, builds the text with sizeText()
 * and durationText() and cuts it to the terminal's width. clear() erases the line and also runs
 * from the destructor.
 */
#include "StatusLine.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace hovpublish {

std::string sizeText(uint64_t bytes) {
    char text[32];
    if (bytes >= 1000000000ull)
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    else if (bytes >= 1000000ull)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else if (bytes >= 1000ull)
        std::snprintf(text, sizeof text, "%.0f kB", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    return text;
}

namespace {

std::string durationText(double secs) {
    char text[32];
    // Rounding comes before the unit is chosen, so 59.7 seconds becomes 60 and reads "1 min 00 s",
    // not "60 s"; 3725 gives "1 h 02 min".
    const long s = static_cast<long>(secs + 0.5);
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, s / 60 % 60);
    else if (s >= 60)
        std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld s", s);
    return text;
}

size_t terminalWidth() {
    struct winsize ws {};
    // A reported width of zero falls back to 80, because draw() computes width - 1.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

} // namespace

StatusLine::StatusLine(bool wanted) : m_on(wanted && ::isatty(STDERR_FILENO)) {}

StatusLine::~StatusLine() { clear(); }

void StatusLine::update(const std::string& what, uint64_t done, uint64_t total) {
    if (!m_on) return;
    std::lock_guard<std::mutex> g(m_lock);
    const bool fresh = what != m_what;
    if (fresh) {
        m_what = what;
        m_since = std::chrono::steady_clock::now();
    }
    m_done = done;
    m_total = total;
    // A new task is drawn at once, without waiting out the 200 ms pause.
    draw(fresh);
}

void StatusLine::clear() {
    if (!m_on) return;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_visible) std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_visible = false;
}

// Expects the caller to hold m_lock, as update() does.
void StatusLine::draw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    // A few times a second is all a reader follows; a terminal drawn faster slows the work.
    if (!force && m_visible && now - m_drawn < std::chrono::milliseconds(200)) return;
    m_drawn = now;
    std::string line = m_what;
    if (m_done || m_total) line += ": " + sizeText(m_done);
    if (m_total) {
        const uint64_t done = std::min(m_done, m_total);
        line += " of " + sizeText(m_total) + " (" + std::to_string(done * 100 / m_total) + " %)";
        // The rate needs a few seconds and a little progress before it says anything.
        const double secs = std::chrono::duration<double>(now - m_since).count();
        // Having reached 1 % also means done is above zero, so the division holds. With 25 of 100
        // bytes after 30 s, 30 * 75 / 25 gives 90 s, shown as "1 min 30 s left".
        if (secs >= 3 && done * 100 >= m_total && done < m_total)
            line += ", " + durationText(secs * static_cast<double>(m_total - done) / static_cast<double>(done)) + " left";
    }
    const size_t width = terminalWidth();
    // One column stays free so that the line does not wrap; \r\033[K would erase only the last row
    // of a wrapped one.
    if (line.size() >= width) line.resize(width - 1);
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    m_visible = true;
}

} // namespace hovpublish
