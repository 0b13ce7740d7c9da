/*
 * Checks which objects a cancel reaches, using a CCancelObj subclass that counts its OnCancel
 * calls. Three tests compare that count and the canceled flag after pool-wide and single cancels.
 * The last has no expectations and instead races object lifetimes against cancelAll.
 */
#include "CancelObj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using _Util::CCancelObj;

namespace {

class Counting : public CCancelObj {
public:
    explicit Counting(Pool* pool) : CCancelObj(pool) {}
    // Must happen here: once the base destructor runs, m_calls and this OnCancel override no
    // longer exist for a concurrent cancelAll to use.
    ~Counting() override { leavePool(); }
    int calls() const { return m_calls; }

protected:
    void OnCancel() override { ++m_calls; }

private:
    // Atomic because the cancelling thread may not be the one that owns the object.
    std::atomic<int> m_calls{0};
};

} // namespace

TEST(CancelPool, cancelAllReachesExactlyTheObjectsRegisteredAtThatMoment) {
    CCancelObj::Pool pool;
    pool.cancelAll();  // empty: nothing to do

    Counting outside(nullptr);
    Counting a(&pool);
    {
        Counting gone(&pool);
    }
    pool.cancelAll();
    Counting later(&pool);

    EXPECT_EQ(a.calls(), 1);
    EXPECT_TRUE(a.isCanceled());
    EXPECT_EQ(outside.calls(), 0);
    EXPECT_FALSE(outside.isCanceled());
    EXPECT_EQ(later.calls(), 0);
    EXPECT_FALSE(later.isCanceled());
}

TEST(CancelPool, cancelOfOneObjectLeavesTheOthersAlone) {
    CCancelObj::Pool pool;
    Counting a(&pool), b(&pool);
    a.cancel();
    EXPECT_EQ(a.calls(), 1);
    EXPECT_TRUE(a.isCanceled());
    EXPECT_EQ(b.calls(), 0);
    EXPECT_FALSE(b.isCanceled());
}

TEST(CancelPool, repeatedCancelAllReachesTheObjectEachTimeAndTheFlagStays) {
    CCancelObj::Pool pool;
    Counting a(&pool);
    pool.cancelAll();
    pool.cancelAll();
    // An already canceled object is notified again, so two passes give 2.
    EXPECT_EQ(a.calls(), 2);
    EXPECT_TRUE(a.isCanceled());
}

TEST(CancelPool, objectsComingAndGoingWhileAnotherThreadCancelsAreNeverUsedAfterTheyEnd) {
    // Run under the sanitizer build, a cancel reaching a destroyed object shows up here.
    CCancelObj::Pool pool;
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            while (!done) {
                auto obj = std::make_unique<Counting>(&pool);
                std::this_thread::yield();
            }
        });
    }
    for (int i = 0; i < 2000; ++i) pool.cancelAll();
    // Set before the joins, since the workers loop until they see it.
    done = true;
    for (auto& w : workers) w.join();
    // Every worker's object is destroyed by now, so this pass runs over a pool they have all left.
    pool.cancelAll();
}
