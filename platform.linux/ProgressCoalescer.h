#pragma once
// Hands progress from any thread to the UI thread at a bounded rate. Reporting only stores
// the latest value (an atomic) and, on the first report after a delivery, wakes the pacer;
// the pacer posts one task per interval at most, and only while no task is pending, so a
// flood of reports costs the reporter almost nothing and the UI queue never grows. The task
// reads the value when it runs, so the last value reported is always the one shown last.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Launcher {

class ProgressCoalescer {
public:
    using Post = std::function<void(std::function<void()>)>;
    using Show = std::function<void(float)>;

    // `post` queues a task on the UI thread; `show` runs there with the value to display.
    ProgressCoalescer(Post post, Show show, std::chrono::milliseconds interval = std::chrono::milliseconds(16));
    ~ProgressCoalescer();
    ProgressCoalescer(const ProgressCoalescer&) = delete;
    ProgressCoalescer& operator=(const ProgressCoalescer&) = delete;

    // Any thread; never blocks on the UI thread.
    void report(float value);

private:
    void _pace();
    void _deliver();

    Post m_post;
    Show m_show;
    const std::chrono::milliseconds m_interval;
    std::atomic<float> m_latest{0.0f};
    std::atomic<bool> m_dirty{false};

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_inFlight = false;
    bool m_stop = false;
    std::thread m_pacer;
};

} // namespace Launcher
