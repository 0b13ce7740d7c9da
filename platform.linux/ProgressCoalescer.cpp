#include "ProgressCoalescer.h"

namespace Launcher {

ProgressCoalescer::ProgressCoalescer(Post post, Show show, std::chrono::milliseconds interval)
    : m_post(std::move(post)), m_show(std::move(show)), m_interval(interval), m_pacer([this] { _pace(); }) {}

ProgressCoalescer::~ProgressCoalescer() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_pacer.join();
}

void ProgressCoalescer::report(float value) {
    m_latest.store(value);
    if (m_dirty.exchange(true)) return; // a delivery is already due
    std::lock_guard<std::mutex> guard(m_lock);
    m_wake.notify_one();
}

void ProgressCoalescer::_pace() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastPost = Clock::now() - m_interval;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || (m_dirty.load() && !m_inFlight); });
        if (m_stop) return;
        if (m_wake.wait_until(lock, lastPost + m_interval, [&] { return m_stop; })) return;
        m_dirty.store(false);
        m_inFlight = true;
        lastPost = Clock::now();
        lock.unlock();
        m_post([this] { _deliver(); });
        lock.lock();
    }
}

void ProgressCoalescer::_deliver() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_inFlight = false;
    }
    m_wake.notify_one();
    if (m_show) m_show(m_latest.load());
}

} // namespace Launcher
