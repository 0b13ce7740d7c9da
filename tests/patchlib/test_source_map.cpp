// Frames planned from where the new content lies in the old: each frame's reference
// covers the old bytes its content came from, however far they moved.
#include "FsUtil.h"
#include "SourceMap.h"
#include "TreeFixture.h"

#include <fcntl.h>

namespace patchtest {
namespace {

using namespace hovpatch;

class SourceMap : public PatchTest {};

TEST_F(SourceMap, eachFrameReferencesWhereItsContentCameFrom) {
    // Old: a 48 MiB archive of 1 MiB "entries" and a small file before it. New: the
    // second half of the entries first, then a fresh one, then the first half, as a
    // release reorders a stored archive.
    const size_t MiB = 1 << 20, count = 48;
    std::vector<std::string> entries;
    std::string oldArchive;
    for (size_t i = 0; i < count; ++i) {
        entries.push_back(randomBytes(MiB, static_cast<uint32_t>(100 + i)));
        oldArchive += entries.back();
    }
    // Where each MiB of the new file came from in the old one (-1: fresh).
    std::vector<long> origin;
    std::string newArchive;
    for (size_t k = 0; k <= count; ++k) {
        if (k == count / 2) {
            newArchive += randomBytes(MiB, 900);
            origin.push_back(-1);
            continue;
        }
        const size_t i = (k + count / 2 + (k > count / 2 ? count - 1 : 0)) % count;
        newArchive += entries[i];
        origin.push_back(static_cast<long>(i));
    }
    writeFile(path("old/a.txt"), "a small file laid out first\n");
    writeFile(path("old/b.pak"), oldArchive);
    writeFile(path("new/b.pak"), newArchive);

    const std::vector<Base> bases{{"a.txt", 28, {}}, {"b.pak", oldArchive.size(), {}}};
    RefSpace space;
    ASSERT_TRUE(space.reserve(bases));
    for (size_t i = 0; i < bases.size(); ++i) {
        Fd fd(::open(path("old/" + bases[i].path).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd && space.place(i, fd.get()));
    }
    const uint64_t archiveAt = space.offsetOf(1);
    const std::vector<StreamFile> files{{path("new/b.pak"), 0, newArchive.size()}};

    for (unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        SourcePlanOptions options;
        options.threads = threads;
        options.baseStarts = {space.offsetOf(0), space.offsetOf(1)};
        uint64_t reported = 0;
        options.progress = [&](uint64_t done) { reported = done; };
        std::vector<FramePlan> plan;
        std::string why;
        ASSERT_TRUE(planFramesBySource(files, space, options, plan, why)) << why;
        EXPECT_EQ(reported, space.size() + newArchive.size());

        uint64_t covered = 0;
        size_t found = 0;
        for (const FramePlan& p : plan) {
            EXPECT_EQ(p.newOffset, covered);
            EXPECT_GT(p.newSize, 0u);
            EXPECT_LE(p.newSize, kFrameSize);
            EXPECT_LE(p.refOffset + p.refSize, space.size());
            // The reference is the frame's own sources, not the whole archive...
            EXPECT_LE(p.refSize, p.newSize + 3 * MiB);
            // ...and every whole MiB of old content in the frame lies inside it.
            for (uint64_t m = (p.newOffset + MiB - 1) / MiB; (m + 1) * MiB <= p.newOffset + p.newSize; ++m) {
                if (origin[m] < 0) continue;
                const uint64_t from = archiveAt + static_cast<uint64_t>(origin[m]) * MiB;
                EXPECT_LE(p.refOffset, from) << "MiB " << m;
                EXPECT_GE(p.refOffset + p.refSize, from + MiB) << "MiB " << m;
                ++found;
            }
            covered += p.newSize;
        }
        EXPECT_EQ(covered, newArchive.size());
        EXPECT_GT(found, count / 2);
    }
}

TEST_F(SourceMap, contentFoundNowhereHasNoReference) {
    const std::string old = randomBytes(40 << 20, 7);
    writeFile(path("old/x"), old);
    writeFile(path("new/x"), randomBytes(3 << 20, 8));
    const std::vector<Base> bases{{"x", old.size(), {}}};
    RefSpace space;
    ASSERT_TRUE(space.reserve(bases));
    Fd fd(::open(path("old/x").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd && space.place(0, fd.get()));
    SourcePlanOptions options;
    options.baseStarts = {0};
    std::vector<FramePlan> plan;
    std::string why;
    ASSERT_TRUE(planFramesBySource({{path("new/x"), 0, 3u << 20}}, space, options, plan, why)) << why;
    ASSERT_FALSE(plan.empty());
    for (const FramePlan& p : plan) EXPECT_EQ(p.refSize, 0u);
}

} // namespace
} // namespace patchtest
