// Frame planning for files too large to use their whole base as reference: every
// reference slice stays inside the base and within the memory bound.
#include "Frames.h"

#include <gtest/gtest.h>

namespace {

using namespace hovpatch;

TEST(FramePlan, referenceSlicesStayInsideTheBaseAndTheBound) {
    const uint64_t GiB = 1ull << 30;
    struct Case { uint64_t base, now; } cases[] = {
        {0, 100}, {100, 0}, {kMaxReference, 3 * GiB}, {kMaxReference + 1, kFrameSize}, {5 * GiB, 3 * GiB},
        {3 * GiB, 5 * GiB + 12345}, {2 * GiB, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " -> " + std::to_string(c.now));
        uint64_t covered = 0;
        for (const FramePlan& p : planFrames(c.base, c.now)) {
            EXPECT_EQ(p.newOffset, covered);
            EXPECT_GT(p.newSize, 0u);
            EXPECT_LE(p.newSize, kFrameSize);
            EXPECT_LE(p.refSize, kMaxReference);
            EXPECT_LE(p.refOffset + p.refSize, c.base);
            EXPECT_EQ(p.refSize, std::min(c.base, kMaxReference));
            EXPECT_LE(windowLogFor(p.refSize, p.newSize), 31);
            covered += p.newSize;
        }
        EXPECT_EQ(covered, c.now);
    }
    // The slice follows the frame's relative position: the last frame of a file
    // twice the base's size references the base's end.
    auto plan = planFrames(2 * GiB, 4 * GiB);
    EXPECT_EQ(plan.front().refOffset, 0u);
    EXPECT_EQ(plan.back().refOffset + plan.back().refSize, 2 * GiB);
}

} // namespace
