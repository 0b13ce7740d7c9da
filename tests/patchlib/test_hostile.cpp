// Hostile patches: well-formed files whose paths try to leave the tree or write
// through a symbolic link. Each is refused with the tree untouched.
#include "TreeFixture.h"

namespace patchtest {
namespace {

using hovpatch::Entry;
using hovpatch::Manifest;
using hovpatch::NodeType;
using hovpatch::Source;

Entry newEmptyFile(const std::string& p) {
    Entry e;
    e.path = p;
    e.newType = NodeType::File;
    e.source = Source::Empty;
    e.newHash = hovpatch::Sha256::of("", 0);
    e.meta.mode = 0644;
    return e;
}

Entry newLink(const std::string& p, const std::string& target) {
    Entry e;
    e.path = p;
    e.newType = NodeType::Link;
    e.linkTarget = target;
    return e;
}

class Hostile : public PatchTest {
protected:
    void SetUp() override {
        PatchTest::SetUp();
        writeFile(path("outside/victim.txt"), "must stay\n");
        writeFile(path("work/a/file.txt"), "inside\n");
        makeLink(path("work/escape"), path("outside"));  // a link the tree already has
    }
};

TEST_F(Hostile, pathsOutsideTheTreeOrThroughLinksAreRefused) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        int expected;
    } cases[] = {
        {"parent folder", {newEmptyFile("../x")}, EXAPATCH_INVALID_PATCH_FILE},
        {"parent folder inside", {newEmptyFile("a/../../x")}, EXAPATCH_INVALID_PATCH_FILE},
        {"absolute path", {newEmptyFile(path("outside/x"))}, EXAPATCH_INVALID_PATCH_FILE},
        {"dot component", {newEmptyFile("./x")}, EXAPATCH_INVALID_PATCH_FILE},
        {"empty component", {newEmptyFile("a//x")}, EXAPATCH_INVALID_PATCH_FILE},
        {"backslash", {newEmptyFile("a\\..\\..\\x")}, EXAPATCH_INVALID_PATCH_FILE},
        {"staging folder", {newEmptyFile(".hovpatch-stage/journal")}, EXAPATCH_INVALID_PATCH_FILE},
        {"link pointing out", {newLink("out", "../outside")}, EXAPATCH_INVALID_PATCH_FILE},
        {"absolute link", {newLink("out", "/etc")}, EXAPATCH_INVALID_PATCH_FILE},
        {"link then file below it", {newLink("l", "a"), newEmptyFile("l/x")}, EXAPATCH_INVALID_PATCH_FILE},
        {"write through existing link", {newEmptyFile("escape/x")}, EXAPATCH_INVALID_FILE_FOUND},
        {"replace through existing link",
         {[] {
             Entry e = newEmptyFile("escape/victim.txt");
             e.oldType = NodeType::File;
             e.oldSize = 10;
             return e;
         }()},
         EXAPATCH_INVALID_FILE_FOUND},
        {"link claimed to be a folder",
         {[] {
             Entry e;
             e.path = "escape";
             e.oldType = NodeType::Dir;
             e.newType = NodeType::None;
             return e;
         }()},
         EXAPATCH_INVALID_FILE_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m;
        m.entries = c.entries;
        craft(path("evil.patch"), m);
        Snapshot inside = snapshot(path("work")), outside = snapshot(path("outside"));
        ApplyResult r = applyPatch({path("evil.patch")}, path("work"));
        EXPECT_EQ(r.code, c.expected) << r.message;
        EXPECT_EQ(describeDiff(snapshot(path("work")), inside), "");
        EXPECT_EQ(describeDiff(snapshot(path("outside")), outside), "");
    }
}

TEST_F(Hostile, baseReadThroughLinkIsRefused) {
    // A delta whose base sits behind a link: reading it would leak outside content.
    Manifest m;
    m.bases.push_back({"escape/victim.txt", 10, hovpatch::Sha256::of("must stay\n", 10)});
    Entry e = newEmptyFile("copy.txt");
    e.source = Source::Copy;
    e.newSize = 10;
    e.newHash = m.bases[0].hash;
    m.entries.push_back(e);
    craft(path("evil.patch"), m);
    Snapshot inside = snapshot(path("work"));
    ApplyResult r = applyPatch({path("evil.patch")}, path("work"));
    EXPECT_EQ(r.code, EXAPATCH_INVALID_FILE_FOUND) << r.message;
    EXPECT_EQ(describeDiff(snapshot(path("work")), inside), "");
}

} // namespace
} // namespace patchtest
