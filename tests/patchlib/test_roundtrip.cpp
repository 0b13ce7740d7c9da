// Round trips: a patch built from OLD to NEW turns a copy of OLD into NEW exactly,
// contents, links, modes and times included.
#include "PatchBuilder.h"
#include "TreeFixture.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace patchtest {
namespace {

class RoundTrip : public PatchTest {
protected:
    // Builds OLD and NEW with every kind of change the format carries.
    void makeTrees() {
        const std::string o = path("old"), n = path("new");
        const std::string big = randomBytes(6 << 20, 1);
        std::string bigEdited = big;
        bigEdited.replace(100, 5, "HELLO");
        bigEdited.insert(3 << 20, "inserted in the middle");
        bigEdited.erase(5 << 20, 1000);
        const std::string moved = randomBytes(1 << 20, 2);

        writeFile(o + "/keep.txt", "same in both\n");
        writeFile(n + "/keep.txt", "same in both\n");
        writeFile(o + "/big.bin", big);
        writeFile(n + "/big.bin", bigEdited);
        writeFile(o + "/edit.txt", "line one\nline two\n");
        writeFile(n + "/edit.txt", "line one\nline 2\nline three\n");
        writeFile(o + "/gone.txt", "deleted\n");
        writeFile(o + "/empty_me.txt", "soon empty\n");
        writeFile(n + "/empty_me.txt", "");
        writeFile(o + "/was_empty.txt", "");
        writeFile(n + "/was_empty.txt", "now with content\n");
        writeFile(o + "/mode_only.sh", "#!/bin/sh\n", 0644);
        writeFile(n + "/mode_only.sh", "#!/bin/sh\n", 0755);
        writeFile(o + "/time_only.txt", "t\n");
        writeFile(n + "/time_only.txt", "t\n");
        writeFile(o + "/moved/src.dat", moved);
        writeFile(n + "/elsewhere/dst.dat", moved);
        writeFile(o + "/olddir/a/b.txt", "b\n");
        writeFile(o + "/olddir/c.txt", "c\n");
        makeLink(o + "/link_same", "keep.txt");
        makeLink(n + "/link_same", "keep.txt");
        makeLink(o + "/link_changed", "keep.txt");
        makeLink(n + "/link_changed", "edit.txt");
        makeLink(o + "/link_gone", "keep.txt");
        writeFile(o + "/file_to_dir", "file\n");
        writeFile(n + "/file_to_dir/child.txt", "child\n");
        writeFile(o + "/dir_to_file/x.txt", "x\n");
        writeFile(n + "/dir_to_file", "now a file\n");
        makeLink(o + "/link_to_file", "keep.txt");
        writeFile(n + "/link_to_file", "was a link\n");
        writeFile(o + "/file_to_link", "was a file\n");
        makeLink(n + "/file_to_link", "sub/inner.txt");
        writeFile(o + "/sub/inner.txt", "inner\n");
        writeFile(n + "/sub/inner.txt", "inner\n");
        ::chmod((n + "/sub").c_str(), 0700);
        writeFile(n + "/newdir/deep/n.txt", "new\n", 0600);
        makeLink(n + "/newdir/link_up", "../keep.txt");
        writeFile(n + "/name with spaces \xc3\xbc.txt", "unicode\n");
        makeDir(n + "/empty_new_dir", 0750);

        // Distinct times everywhere, with nanoseconds, set last so folders keep theirs.
        long long t = 1600000000;
        for (const std::string& root : {o, n}) {
            auto snap = snapshot(root);
            for (auto it = snap.rbegin(); it != snap.rend(); ++it)
                setTime(it->first == "." ? root : root + "/" + it->first, t += 7, 123456789);
        }
        setTime(n + "/keep.txt", 0);
        setTime(o + "/keep.txt", 0);
    }
};

TEST_F(RoundTrip, generatedTreeBecomesNewTreeExactly) {
    makeTrees();
    build(path("old"), path("new"), path("p.patch"));
    copyTree(path("old"), path("work"));

    ApplyResult r = applyPatch({path("p.patch")}, path("work"));
    ASSERT_EQ(r.code, EXAPATCH_SUCCESS) << r.message;
    EXPECT_EQ(describeDiff(snapshot(path("work")), snapshot(path("new"))), "");

    // Progress only moves forward and ends complete.
    ASSERT_FALSE(r.fractions.empty());
    EXPECT_TRUE(std::is_sorted(r.fractions.begin(), r.fractions.end()));
    EXPECT_EQ(r.fractions.back(), 32768u);

    // Small edits in a large file and a moved file cost little.
    struct stat st;
    ASSERT_EQ(::stat(path("p.patch").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 64 * 1024);
}

TEST_F(RoundTrip, identicalTreesGiveTinyPatchThatChangesNothing) {
    makeTrees();
    build(path("old"), path("old"), path("p.patch"));
    copyTree(path("old"), path("work"));
    Snapshot before = snapshot(path("work"));

    ApplyResult r = applyPatch({path("p.patch")}, path("work"));
    ASSERT_EQ(r.code, EXAPATCH_SUCCESS) << r.message;
    EXPECT_EQ(describeDiff(snapshot(path("work")), before), "");
    struct stat st;
    ASSERT_EQ(::stat(path("p.patch").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 512);
}

TEST_F(RoundTrip, fileLargerThanOneFrameAndPatchSplitOverTwoFiles) {
    // More than one frame, with edits at both ends and a byte shift in between.
    std::string old = randomBytes(40 << 20, 3);
    std::string now = old;
    now[10] ^= 1;
    now.insert(20 << 20, "shift");
    now[now.size() - 10] ^= 1;
    writeFile(path("old/huge.bin"), old);
    writeFile(path("new/huge.bin"), now);
    old.clear();
    now.clear();
    build(path("old"), path("new"), path("p.patch"), 1);
    copyTree(path("old"), path("work"));

    std::string whole = readFile(path("p.patch"));
    EXPECT_LT(whole.size(), 64u * 1024);
    writeFile(path("p.1"), whole.substr(0, whole.size() / 2));
    writeFile(path("p.2"), whole.substr(whole.size() / 2));
    ApplyResult r = applyPatch({path("p.1"), path("p.2")}, path("work"));
    ASSERT_EQ(r.code, EXAPATCH_SUCCESS) << r.message;
    EXPECT_EQ(describeDiff(snapshot(path("work")), snapshot(path("new"))), "");
}

TEST_F(RoundTrip, oneFileOnTwoThreadsFindsItsOldPartsFarBack) {
    // One file in a frame per thread, each thread's match tables cut to share the memory:
    // the old parts, reordered, lie megabytes before where the new file uses them.
    const std::string a = randomBytes(3 << 20, 4), b = randomBytes(3 << 20, 5), c = randomBytes(3 << 20, 6);
    writeFile(path("old/tool"), a + b + c);
    writeFile(path("new/tool"), c + "edited" + b + a.substr(1000));
    hovpatch::BuildOptions opt;
    opt.threads = 2;
    hovpatch::BuildStats stats;
    std::string why;
    ASSERT_TRUE(hovpatch::buildPatch(path("old"), path("new"), path("p.patch"), opt, stats, why)) << why;
    EXPECT_LT(stats.patchSize, 64u * 1024);
    copyTree(path("old"), path("work"));
    ApplyResult r = applyPatch({path("p.patch")}, path("work"));
    ASSERT_EQ(r.code, EXAPATCH_SUCCESS) << r.message;
    EXPECT_EQ(describeDiff(snapshot(path("work")), snapshot(path("new"))), "");
}

TEST_F(RoundTrip, reorderedArchiveIsRebuiltFromItsOldEntriesWhereverTheyMoved) {
    // An old tree too large to be every frame's reference: each frame gets the old bytes
    // its own content came from, and the apply reads them there.
    const size_t MiB = 1 << 20;
    std::vector<std::string> entries;
    std::string old, now;
    for (uint32_t i = 0; i < 40; ++i) {
        entries.push_back(randomBytes(MiB, 200 + i));
        old += entries.back();
    }
    for (size_t k = 0; k < entries.size(); ++k) now += entries[(k * 13) % entries.size()] + "header " + std::to_string(k);
    const std::string fresh = randomBytes(MiB, 300);
    writeFile(path("old/data/archive.pak"), old);
    writeFile(path("new/data/archive.pak"), now + fresh);
    writeFile(path("old/data/small.txt"), "small");
    writeFile(path("new/data/small.txt"), "small, edited");
    old.clear();
    now.clear();
    build(path("old"), path("new"), path("p.patch"));
    copyTree(path("old"), path("work"));
    ApplyResult r = applyPatch({path("p.patch")}, path("work"));
    ASSERT_EQ(r.code, EXAPATCH_SUCCESS) << r.message;
    EXPECT_EQ(describeDiff(snapshot(path("work")), snapshot(path("new"))), "");
    // The fresh MiB, and little else.
    EXPECT_LT(readFile(path("p.patch")).size(), MiB + 256 * 1024);
}

TEST_F(RoundTrip, replacedAndRemovedFilesLeaveNothingBehindAndOldInodesUntouched) {
    // Enough files that the old ones are removed on several threads at once.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i);
        writeFile(path("old/changed/" + name), randomBytes(20000, i));
        writeFile(path("new/changed/" + name), randomBytes(20000, i + 100));
        writeFile(path("old/removed/" + name), "gone " + name);
    }
    build(path("old"), path("new"), path("p.patch"));
    copyTree(path("old"), path("work"));
    // A name the player gave an old file outside the tree: the apply replaces the file
    // in the tree and never writes into the old one.
    ASSERT_EQ(::link(path("work/changed/f7").c_str(), path("kept-by-player").c_str()), 0);

    ApplyResult r = applyPatch({path("p.patch")}, path("work"));
    ASSERT_EQ(r.code, EXAPATCH_SUCCESS) << r.message;
    EXPECT_EQ(describeDiff(snapshot(path("work")), snapshot(path("new"))), "");
    EXPECT_EQ(readFile(path("kept-by-player")), randomBytes(20000, 7));
    struct stat st;
    ASSERT_EQ(::stat(path("kept-by-player").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "no other name of the old file is left anywhere";
}

TEST_F(RoundTrip, entriesTheirOwnerMayNotReadAreStillFlushedAndCommitted) {
    // Flushing one file at a time opens it, which such modes forbid to anyone but root:
    // the apply then flushes the whole file system instead of failing.
    writeFile(path("old/keep.txt"), "k\n");
    writeFile(path("new/keep.txt"), "k\n");
    writeFile(path("new/no_access"), "secret\n", 0000);
    writeFile(path("new/write_only"), "w\n", 0200);
    writeFile(path("new/closed/inside.txt"), "in\n");
    ASSERT_EQ(::chmod(path("new/closed").c_str(), 0300), 0);
    build(path("old"), path("new"), path("p.patch"));
    copyTree(path("old"), path("work"));

    // Permissions hide from root: as root the apply runs as nobody, owner of the tree.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::chmod(path("").c_str(), 0755), 0);
        for (const auto& e : std::filesystem::recursive_directory_iterator(path("work")))
            ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(path("work").c_str(), 65534, 65534), 0);
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (asRoot && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
        ::_exit(applyPatch({path("p.patch")}, path("work")).code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 99) << "cannot switch to the user nobody";
    ASSERT_EQ(WEXITSTATUS(status), EXAPATCH_SUCCESS);
    EXPECT_EQ(describeDiff(snapshot(path("work")), snapshot(path("new"))), "");
}

} // namespace
} // namespace patchtest
