// Crash safety: an apply killed with SIGKILL while staging or in the middle of its
// commit is finished by the next apply of the same patch.
#include "TreeFixture.h"

#include <sys/wait.h>

#include <filesystem>

namespace patchtest {
namespace {

class Crash : public PatchTest {
protected:
    void SetUp() override {
        PatchTest::SetUp();
        // Enough entries of every kind that the commit has many steps to be cut in.
        for (int i = 0; i < 6; ++i) {
            writeFile(path("old/changed/" + std::to_string(i)), randomBytes(64 << 10, i));
            std::string s = randomBytes(64 << 10, i);
            s[i * 100] ^= 1;
            writeFile(path("new/changed/" + std::to_string(i)), s);
            writeFile(path("old/removed/" + std::to_string(i)), "old\n");
            writeFile(path("new/added/deeper/" + std::to_string(i)), "new " + std::to_string(i));
        }
        writeFile(path("old/becomes_dir"), "file\n");
        writeFile(path("new/becomes_dir/inside"), "now inside\n");
        makeLink(path("new/link"), "added");
        build(path("old"), path("new"), path("p.patch"));
    }

    int applyWithTool(const std::string& dir, const std::vector<std::string>& env, std::string& out) {
        return runProgram({HOV_PUBLISH_EXE, "apply", "--quiet", path("p.patch"), dir}, out, env);
    }
};

TEST_F(Crash, killedApplyIsFinishedByTheNextApply) {
    const char* points[] = {"stage:1", "stage:9", "commit:1", "commit:5", "commit:12", "commit:20", "commit:26"};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        const std::string dir = path(std::string("work-") + point);
        copyTree(path("old"), dir);
        std::string out;
        int status = applyWithTool(dir, {std::string("HOV_EXPAPPLY_TEST_KILL=") + point}, out);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ": " << out;

        status = applyWithTool(dir, {}, out);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_EQ(describeDiff(snapshot(dir), snapshot(path("new"))), "");
        EXPECT_FALSE(std::filesystem::exists(dir + "/.hovpatch-stage"));
    }
}

TEST_F(Crash, tornJournalLeavesTheOldTreeAndTheNextApplyStartsAgain) {
    // The journal is written in place: a crash part way leaves a damaged one, which must
    // never be taken for a commit to finish. A real journal whose last block (the
    // checksum) never reached the disk: whole in size and fields, only its sum is wrong.
    const std::string donor = path("donor");
    copyTree(path("old"), donor);
    std::string out;
    int status = applyWithTool(donor, {"HOV_EXPAPPLY_TEST_KILL=commit:1"}, out);
    ASSERT_TRUE(WIFSIGNALED(status)) << out;
    std::string torn = readFile(donor + "/.hovpatch-stage/journal");
    ASSERT_GT(torn.size(), 88u);
    torn.replace(torn.size() - 32, 32, std::string(32, '\0'));

    const std::string dir = path("work");
    copyTree(path("old"), dir);
    status = applyWithTool(dir, {"HOV_EXPAPPLY_TEST_KILL=stage:9"}, out);
    ASSERT_TRUE(WIFSIGNALED(status)) << out;
    writeFile(dir + "/.hovpatch-stage/journal", torn);
    EXPECT_EQ(readFile(dir + "/changed/0"), readFile(path("old/changed/0")));

    status = applyWithTool(dir, {}, out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(describeDiff(snapshot(dir), snapshot(path("new"))), "");
    EXPECT_FALSE(std::filesystem::exists(dir + "/.hovpatch-stage"));
}

TEST_F(Crash, killedCommitIsFinishedEvenByAnotherPatch) {
    // The tree must never stay half-committed: another patch first completes the
    // interrupted one, then applies to the tree that results.
    const std::string dir = path("work");
    copyTree(path("old"), dir);
    std::string out;
    int status = applyWithTool(dir, {"HOV_EXPAPPLY_TEST_KILL=commit:8"}, out);
    ASSERT_TRUE(WIFSIGNALED(status)) << out;

    // A patch with nothing to change but the folder's own time.
    build(path("new"), path("new"), path("other.patch"));
    ApplyResult r = applyPatch({path("other.patch")}, dir);
    EXPECT_EQ(r.code, EXAPATCH_SUCCESS) << r.message;
    EXPECT_EQ(describeDiff(snapshot(dir), snapshot(path("new"))), "");
}

} // namespace
} // namespace patchtest
