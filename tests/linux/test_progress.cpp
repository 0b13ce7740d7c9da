// Progress on its way to the UI thread, and the terminal front end's loop and output.
#include "ProgressCoalescer.h"
#include "TerminalFrontEnd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <string>

using namespace Launcher;
using namespace std::chrono_literals;

namespace {

// A UI thread of its own: runs posted tasks in order, slowly when asked, and notes the
// longest its queue ever got.
class FakeUI {
public:
    // The thread starts inside the constructor; a cost of zero makes it a UI that handles tasks as
    // fast as they come.
    explicit FakeUI(std::chrono::milliseconds taskCost = 0ms) : m_cost(taskCost), m_thread([this] { _loop(); }) {}
    ~FakeUI() {
        {
            // The flag is set under the lock so that the loop cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_tasks.push_back(std::move(task));
        ++posts;
        // Measured right after the push. A task that is already running has been taken off the
        // queue and does not count, so 1 means one task waiting.
        if (m_tasks.size() > longestQueue) longestQueue = m_tasks.size();
        m_wake.notify_all();
    }
    // Atomic because tests read it while other threads may still be posting.
    std::atomic<size_t> posts {0};
    size_t longestQueue = 0;

private:
    void _loop() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || !m_tasks.empty(); });
            // Stopping wins over waiting tasks: whatever is still queued at destruction is
            // dropped, not run.
            if (m_stop) return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // Neither the delay nor the task runs under the lock; otherwise post() would block for
            // that long, and a task that posts another would deadlock.
            lock.unlock();
            std::this_thread::sleep_for(m_cost);
            task();
            lock.lock();
        }
    }
    std::chrono::milliseconds m_cost;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
    // Must stay the last member: members are initialised in order of declaration, and the loop
    // uses the lock, the queue and the stop flag at once.
    std::thread m_thread;
};

struct Shown {
    // Starts below the 0 to 1 range of progress, so "nothing shown yet" differs from a shown 0.
    std::atomic<float> last {-1.0f};
    std::atomic<size_t> count {0};
};

bool waitForValue(const Shown& shown, float value, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Exact comparison is fine here, since the awaited values are passed along without arithmetic
    // that could round them.
    while (shown.last.load() != value) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

TEST(ProgressCoalescing, FloodIsPacedAndTheLastValueArrives) {
    // 50 ms per task is slower than the 16 ms pace, so new values arrive while an earlier update
    // is still waiting to be shown.
    for (auto uiCost : {0ms, 50ms}) { // a quick UI thread, and one that lags behind
        Shown shown;
        FakeUI ui(uiCost);
        const auto start = std::chrono::steady_clock::now();
        {
            // The coalescer lives in an inner scope: it is gone before the posts are counted, and
            // before the UI and the values its callbacks refer to.
            ProgressCoalescer coalescer([&](std::function<void()> task) { ui.post(std::move(task)); },
                                        [&](float value) {
                                            shown.last = value;
                                            ++shown.count;
                                        });
            const int reports = 2000000;
            std::thread worker([&] {
                // The last step is 2000000 / 2000000, exactly 1.0f, which the wait below relies
                // on.
                for (int i = 0; i <= reports; ++i) coalescer.report(static_cast<float>(i) / reports);
            });
            worker.join();
            EXPECT_TRUE(waitForValue(shown, 1.0f, 5s)) << "last value lost, showing " << shown.last.load();
        }
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // At most one update per 16 ms (plus the first), and never more than one waiting.
        EXPECT_LE(ui.posts.load(), static_cast<size_t>(elapsedMs / 16 + 2)) << uiCost.count();
        EXPECT_LE(ui.longestQueue, 1u);
        // How many values get through depends on timing, so only the lower bound of one is
        // certain.
        EXPECT_GE(shown.count.load(), 1u);
    }
}

TEST(ProgressCoalescing, EachSettledValueIsDeliveredAndIdleMeansNoPosts) {
    Shown shown;
    FakeUI ui;
    ProgressCoalescer coalescer([&](std::function<void()> task) { ui.post(std::move(task)); },
                                [&](float value) { shown.last = value; });
    // The step from 0.5 back to 0 matters: a smaller value than the one shown must be delivered
    // too.
    for (float value : {0.25f, 0.5f, 0.0f, 1.0f}) {
        coalescer.report(value);
        EXPECT_TRUE(waitForValue(shown, value, 2s)) << value;
    }
    const size_t posts = ui.posts.load();
    // About six intervals of 16 ms, enough for a repeating post to show up in the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ui.posts.load(), posts);
}

TEST(ProgressCoalescing, FlushShowsTheLastValueBeforeWhatIsPostedNext) {
    Shown shown;
    FakeUI ui;
    std::atomic<float> seenByNextTask {-1.0f};
    // An interval long enough that only the flush can deliver in time.
    ProgressCoalescer coalescer([&](std::function<void()> task) { ui.post(std::move(task)); },
                                [&](float value) { shown.last = value; }, 10s);
    coalescer.report(0.5f);
    ASSERT_TRUE(waitForValue(shown, 0.5f, 2s)); // the first report goes out at once
    // Comes well within ten seconds of the first report, so it is held back until the flush.
    coalescer.report(1.0f);
    coalescer.flush();
    // The fake UI runs its tasks in order, so this one sees 1.0 only if the flush posted its
    // update first.
    ui.post([&] { seenByNextTask = shown.last.load(); });
    ASSERT_TRUE(waitForValue(shown, 1.0f, 2s));
    // The wait above may end before this task has run; -1 means not yet, and the loop allows it
    // about two seconds.
    for (int i = 0; i < 2000 && seenByNextTask.load() < 0.0f; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(seenByNextTask.load(), 1.0f);
    const size_t posts = ui.posts.load();
    coalescer.flush(); // nothing new: nothing posted
    EXPECT_EQ(ui.posts.load(), posts);
}

TEST(TerminalFrontEnd, RunsPostedTasksInOrderAndClosesOnSigint) {
    // A temporary file is not a terminal, which selects plain lines over a status line that is
    // redrawn.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    sigset_t oldMask;
    // With no new set given this only reads the mask. It is put back at the end, so the front
    // end's signal handling does not leak into later tests.
    pthread_sigmask(SIG_SETMASK, nullptr, &oldMask);
    {
        TerminalFrontEnd frontEnd(out);
        std::vector<int> order;
        int closeRequests = 0;
        // Declared outside run() so that it can be joined after the loop ends; destroying a thread
        // that is still joinable would end the program.
        std::thread poster;
        frontEnd.run(
            [&] {
                order.push_back(0);
                poster = std::thread([&] {
                    // The number is copied into each task because the loop moves on. The vector
                    // needs no lock, since only the thread inside run() appends to it.
                    for (int i = 1; i <= 100; ++i) frontEnd.post([&order, i] { order.push_back(i); });
                    frontEnd.post([&] {
                        // Without a terminal: a line per phase, then one per 10 %.
                        RunStatus status;
                        status.phase = Phase::DOWNLOADING;
                        status.component = UPDATE_APP_GAME;
                        status.total = 1000;
                        // Of 1000 these are 0, 5, 10, 15, 31, 32 and 100 %. Lines appear for 0,
                        // 10, 31 and 100; the others are too close to the line before.
                        for (int64_t done : {0, 50, 100, 150, 310, 320, 1000}) {
                            status.done = done;
                            frontEnd.showStatus(status);
                        }
                        // Starting afresh drops the byte counts of the download, so the unpacking
                        // line shows only its percentage, taken from progress.
                        status = RunStatus {};
                        status.phase = Phase::UNPACKING;
                        status.component = UPDATE_APP_GAME;
                        status.progress = 0.5f;
                        frontEnd.showStatus(status);
                        frontEnd.alert("Error", "Fatal error FAIL_TO_DOWNLOAD");
                        // As Ctrl-C would: the signal is read by the loop, not by a handler.
                        pthread_kill(pthread_self(), SIGINT);
                    });
                });
            },
            [&] {
                ++closeRequests;
                // Closing is what lets run() return; the request alone leaves the decision to this
                // callback.
                frontEnd.close();
            });
        poster.join();
        ASSERT_EQ(order.size(), 101u);
        // The 0 comes from the start callback, which therefore ran ahead of the posted tasks.
        for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
        EXPECT_EQ(closeRequests, 1);
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    std::rewind(out);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    std::fclose(out);
    EXPECT_EQ(text,
              "progress 0%: Downloading the game: 0 B of 1000 B\n"
              "progress 10%: Downloading the game: 100 B of 1000 B\n"
              "progress 31%: Downloading the game: 310 B of 1000 B\n"
              "progress 100%: Downloading the game: 1000 B of 1000 B\n"
              "progress 50%: Unpacking the game\n"
              "Error: Fatal error FAIL_TO_DOWNLOAD\n");
}

TEST(TerminalFrontEnd, TheStatusLineFitsTheTerminalGivingUpTheLeastUsefulPartsFirst) {
    // 8 of 20 GiB is 40 %, which fills 8 of the 20 cells in the wide bar and 4 of the 10 in the
    // short one.
    RunStatus status;
    status.phase = Phase::DOWNLOADING;
    status.component = UPDATE_APP_GAME;
    status.done = 8LL * 1024 * 1024 * 1024;
    status.total = 20LL * 1024 * 1024 * 1024;
    status.bytesPerSecond = 12.3 * 1024 * 1024;
    status.secondsLeft = 17 * 60;
    // As the width shrinks, the speed and half the bar go first, then the byte counts, the bar
    // itself and the time left. At 20 columns the text is cut to 19 characters.
    const struct {
        int columns;
        const char* line;
    } cases[] = {
        {120, "[########            ]  40% Downloading the game: 8.0 GiB of 20.0 GiB, 12.3 MiB/s, 17 min left"},
        {80, "[####      ]  40% Downloading the game: 8.0 GiB of 20.0 GiB, 17 min left"},
        {60, "[####      ]  40% Downloading the game, 17 min left"},
        {40, "40% Downloading the game, 17 min left"},
        {25, "40% Downloading the game"},
        {20, "40% Downloading the"},
    };
    for (const auto& c : cases) {
        const std::string line = TerminalFrontEnd::statusLine(status, c.columns);
        EXPECT_EQ(c.line, line) << c.columns << " columns";
        // Strictly less, so one column stays free: the 24 characters at 25 columns are the most
        // that fit.
        EXPECT_LT(line.size(), static_cast<size_t>(c.columns)) << "a line that fills the last column wraps";
    }
}
