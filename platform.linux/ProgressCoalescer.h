#pragma once
// Hands progress from any thread to the UI thread at a bounded rate. Reporting only stores
// the latest value (an atomic) and, on the first report after a delivery, wakes the pacer;
// the pacer posts one task per interval at most, and only while no task is pending, so a
// flood of reports costs the reporter almost nothing and the UI queue never grows. The task
// reads the value when it runs, so the last value reported is always the one shown last.
// A task that runs after the coalescer has gone does nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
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
    // Posts the latest value now if it is still to be shown, so a task posted after this
    // call runs after it (the final progress before the result).
    void flush();

private:
    // What posted tasks share with the coalescer; they may outlive it.
    struct State {
        Show show;
        std::atomic<float> latest{0.0f};
        std::atomic<bool> dirty{false};
        std::mutex lock;
        std::condition_variable wake;
        bool inFlight = false;
        bool stop = false;
        std::mutex showLock; // held while showing; the destructor takes it to end showing
        bool alive = true;
    };

    void _pace();
    static void _deliver(const std::shared_ptr<State>& state);

    Post m_post;
    const std::chrono::milliseconds m_interval;
    const std::shared_ptr<State> m_state;
    std::thread m_pacer;
};

} // namespace Launcher
