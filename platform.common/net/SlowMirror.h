#pragma once
// When a mirror that still delivers is too slow to keep the player waiting on it: the one
// rule for leaving a slow mirror for the next, and what each mirror delivered in this run.
#include <chrono>
#include <cstdint>
#include <string>

namespace Launcher {

class SlowMirror {
public:
    using Clock = std::chrono::steady_clock;

    // A file transfer whose average over a window of 30 s stays under 256 KiB/s is left for
    // the next mirror, unless the other mirrors delivered little more themselves (see below).
    static constexpr long kWindowSeconds = 30;
    static constexpr int64_t kFloorBytesPerSecond = int64_t{256} << 10;

    // Changes the window and the floor for every later transfer (tests use short windows).
    static void setBound(long windowSeconds, int64_t floorBytesPerSecond);
    // Forgets what the mirrors delivered.
    static void forgetSpeeds();

    // What counts as slow for `mirror` (a base URL): the floor, lowered to a quarter of the
    // best any other mirror delivered in this run (on a slow line every mirror is slow, and
    // hopping among them would only cost windows) and to half the player's cap (`cap` 0:
    // none), so that a capped transfer is never slow by the cap alone.
    static int64_t threshold(const std::string& mirror, int64_t cap);

    // Watches one transfer from `mirror`; `bound` 0 never calls it slow (no other mirror is
    // left to go to) but still records its speed.
    SlowMirror(std::string mirror, int64_t bound, Clock::time_point start = Clock::now());
    // `received`: the bytes of this transfer so far. True once a whole window ended under
    // the bound; the windows follow each other from the start of the transfer.
    bool isSlow(int64_t received, Clock::time_point now = Clock::now());
    // Records the transfer's average speed for its mirror (the best of its transfers counts).
    void finish(int64_t received, Clock::time_point now = Clock::now());

private:
    std::string m_mirror;
    int64_t m_bound;
    Clock::time_point m_start;
    Clock::time_point m_windowStart;
    int64_t m_windowFrom = 0;
};

} // namespace Launcher
