// hov-publish as a publisher meets it: exit statuses and messages.
#include "TreeFixture.h"

#include <sys/wait.h>

namespace patchtest {
namespace {

class PublishTool : public PatchTest {
protected:
    int run(const std::vector<std::string>& args, std::string& out) {
        std::vector<std::string> argv{HOV_PUBLISH_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = runProgram(argv, out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(PublishTool, diffThenApplyRoundTrips) {
    writeFile(path("old/a.txt"), "one\n");
    writeFile(path("new/a.txt"), "two\n");
    writeFile(path("new/b/c.txt"), "three\n");
    std::string out;
    ASSERT_EQ(run({"diff", path("old"), path("new"), path("p.patch")}, out), 0) << out;
    copyTree(path("old"), path("work"));
    ASSERT_EQ(run({"apply", path("p.patch"), path("work")}, out), 0) << out;
    EXPECT_EQ(describeDiff(snapshot(path("work")), snapshot(path("new"))), "");

    // Applying again finds the new tree already there; a tree that is neither is refused.
    EXPECT_EQ(run({"apply", path("p.patch"), path("work")}, out), 0) << out;
    EXPECT_EQ(describeDiff(snapshot(path("work")), snapshot(path("new"))), "");
    writeFile(path("work/a.txt"), "six\n");
    EXPECT_EQ(run({"apply", path("p.patch"), path("work")}, out), 1);
    EXPECT_NE(out.find("EXAPATCH_INVALID_FILE_FOUND"), std::string::npos) << out;
}

TEST_F(PublishTool, badInputGetsAMessageAndNonZeroStatus) {
    makeDir(path("old"));
    makeDir(path("new"));
    writeFile(path("junk.patch"), "junk");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{}, 2, "usage"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"diff", path("old")}, 2, "expected OLD_DIR NEW_DIR PATCH_FILE"},
        {{"diff", path("missing"), path("new"), path("p")}, 2, "not a folder"},
        {{"diff", path("old"), path("new"), path("no/such/dir/p")}, 2, "does not exist"},
        {{"diff", path("old"), path("new"), path("new/p")}, 2, "inside"},
        {{"diff", "--level", "99", path("old"), path("new"), path("p")}, 2, "bad value"},
        {{"apply", path("missing.patch"), path("old")}, 2, "no such patch file"},
        {{"apply", path("junk.patch"), path("missing")}, 2, "not a folder"},
        {{"apply", path("junk.patch"), path("old")}, 1, "EXAPATCH_INVALID_PATCH_FILE"},
    };
    for (const Case& c : cases) {
        std::string out;
        SCOPED_TRACE(c.says);
        EXPECT_EQ(run(c.args, out), c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(run({"help", "diff"}, out), 0);
    EXPECT_NE(out.find("usage: hov-publish diff"), std::string::npos);
}

} // namespace
} // namespace patchtest
