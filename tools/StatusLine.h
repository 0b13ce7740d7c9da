#pragma once
// One line of progress on a terminal for work that takes minutes: what is being done,
// how far (bytes), and the time left at the rate so far. Redrawn in place a few times a
// second; nothing at all when standard error is not a terminal, so logs and pipes see
// only the commands' own lines.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace hovpublish {

class StatusLine {
public:
    // Shown only when `wanted` and standard error is a terminal.
    explicit StatusLine(bool wanted);
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    bool shown() const { return m_on; }
    // `what` is being done, `done` of `total` bytes so far (total 0: not known; both 0:
    // no figures). A new
    // `what` starts the clock for the time left anew. Safe from any thread.
    void update(const std::string& what, uint64_t done, uint64_t total);
    // Takes the line away, so that the next printed line starts clean.
    void clear();

private:
    void draw(bool force);

    bool m_on = false;
    std::mutex m_lock;
    std::string m_what;
    uint64_t m_done = 0, m_total = 0;
    std::chrono::steady_clock::time_point m_since, m_drawn;
    bool m_visible = false;
};

// "1.5 GB", "320 MB", "12 kB", "512 B".
std::string sizeText(uint64_t bytes);

} // namespace hovpublish
