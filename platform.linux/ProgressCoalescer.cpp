/*
 * A report marks the state dirty, the pacer thread turns that into one posted task, and the task
 * shows the newest value. The shared State keeps tasks valid after the coalescer is gone. No code
 * here holds both of its mutexes at once.
 */
#include "ProgressCoalescer.h"

namespace Launcher {

ProgressCoalescer::ProgressCoalescer(Post post, Show show, std::chrono::milliseconds interval)
    : m_post(std::move(post)), m_interval(interval), m_state(std::make_shared<State>()) {
    m_state->show = std::move(show);
    // Started last, because _pace reads m_state and m_interval at once.
    m_pacer = std::thread([this] { _pace(); });
}

ProgressCoalescer::~ProgressCoalescer() {
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->stop = true;
    }
    m_state->wake.notify_all();
    m_pacer.join();
    // Waits out a show in progress; tasks that run later find alive false.
    std::lock_guard<std::mutex> guard(m_state->showLock);
    m_state->alive = false;
}

void ProgressCoalescer::report(float value) {
    State& state = *m_state;
    state.latest.store(value);
    if (state.dirty.exchange(true)) return; // a delivery is already due
    // Without the lock, the wake-up could fall between the pacer's check of dirty and its sleep,
    // and be lost.
    std::lock_guard<std::mutex> guard(state.lock);
    state.wake.notify_one();
}

void ProgressCoalescer::flush() {
    State& state = *m_state;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.dirty.exchange(false)) return;
        // A delivery already queued reads the latest value when it runs.
        if (state.inFlight) return;
        state.inFlight = true;
    }
    m_post([shared = m_state] { _deliver(shared); });
}

void ProgressCoalescer::_pace() {
    using Clock = std::chrono::steady_clock;
    State& state = *m_state;
    // One interval back, so the first report is not delayed.
    Clock::time_point lastPost = Clock::now() - m_interval;
    std::unique_lock<std::mutex> lock(state.lock);
    for (;;) {
        state.wake.wait(lock, [&] { return state.stop || (state.dirty.load() && !state.inFlight); });
        if (state.stop) return;
        if (state.wake.wait_until(lock, lastPost + m_interval, [&] { return state.stop; })) return;
        state.dirty.store(false);
        state.inFlight = true;
        lastPost = Clock::now();
        // Released because a post that ran its task inline would lock it again in _deliver.
        lock.unlock();
        m_post([shared = m_state] { _deliver(shared); });
        lock.lock();
    }
}

void ProgressCoalescer::_deliver(const std::shared_ptr<State>& state) {
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // Cleared before latest is read, so a report during the show can get its own delivery.
        state->inFlight = false;
    }
    state->wake.notify_one();
    std::lock_guard<std::mutex> guard(state->showLock);
    if (state->alive && state->show) state->show(state->latest.load());
}

} // namespace Launcher
