/*
 * Judges from byte counts and times whether a transfer is too slow to go on with. A caller gets a
 * bound from threshold(), builds one object for the transfer, asks isSlow() as bytes arrive and
 * ends with finish(), whose recorded speed lowers later bounds for other mirrors. The speeds are
 * shared by all threads under one lock, while the window state belongs to the single object.
 */
#include "SlowMirror.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace Launcher {

namespace {

std::atomic<long> g_windowSeconds{SlowMirror::kWindowSeconds};
std::atomic<int64_t> g_floor{SlowMirror::kFloorBytesPerSecond};

// Written by whichever thread ends a transfer; read when the next one starts.
struct Speeds {
    std::mutex lock;
    std::map<std::string, int64_t> best; // bytes per second, by mirror
};
Speeds& speeds() {
    static Speeds instance;
    return instance;
}

// Averages over less than this say little about a mirror.
constexpr int64_t kMinSampleBytes = 64 << 10;

} // namespace

void SlowMirror::setBound(long windowSeconds, int64_t floorBytesPerSecond) {
    // At least one second, so that isSlow() cannot divide by zero.
    g_windowSeconds.store(std::max<long>(windowSeconds, 1));
    g_floor.store(std::max<int64_t>(floorBytesPerSecond, 0));
}

void SlowMirror::forgetSpeeds() {
    std::lock_guard<std::mutex> guard(speeds().lock);
    speeds().best.clear();
}

int64_t SlowMirror::threshold(const std::string& mirror, int64_t cap) {
    int64_t bound = g_floor.load();
    {
        std::lock_guard<std::mutex> guard(speeds().lock);
        for (const auto& [other, speed] : speeds().best)
            if (other != mirror) bound = std::min(bound, speed / 4);
    }
    // With a floor of 262144, another mirror's best of 400000 and a cap of 120000, the bound falls
    // to 100000 and then to 60000.
    if (cap > 0) bound = std::min(bound, cap / 2);
    return bound;
}

SlowMirror::SlowMirror(std::string mirror, int64_t bound, Clock::time_point start)
    : m_mirror(std::move(mirror)), m_bound(bound), m_start(start), m_windowStart(start) {}

bool SlowMirror::isSlow(int64_t received, Clock::time_point now) {
    const auto window = std::chrono::seconds(g_windowSeconds.load());
    if (now - m_windowStart < window) return false;
    const double seconds = std::chrono::duration<double>(now - m_windowStart).count();
    const double speed = static_cast<double>(received - m_windowFrom) / seconds;
    m_windowStart = now;
    m_windowFrom = received;
    // 6000000 bytes in a 30 s window make 200000 a second, which is slow under a bound of 262144.
    return m_bound > 0 && speed < static_cast<double>(m_bound);
}

void SlowMirror::finish(int64_t received, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    // This must return before the map access: operator[] would enter the mirror with speed 0 and
    // pull threshold() to 0 for the others.
    if (received < kMinSampleBytes || seconds <= 0) return;
    const auto speed = static_cast<int64_t>(static_cast<double>(received) / seconds);
    std::lock_guard<std::mutex> guard(speeds().lock);
    int64_t& best = speeds().best[m_mirror];
    best = std::max(best, speed);
}

} // namespace Launcher
