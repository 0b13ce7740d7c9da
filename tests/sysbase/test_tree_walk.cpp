// The one tree walk: links are items, never followed; special files are items too; a
// folder swapped for a link during the walk is refused, not entered; names come in byte
// order, folders before (visit) and after (leave) their content.
#include "sysbase/TreeWalk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TreeWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "hov-walk-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        // outside/ holds what the tree's links point at: a walk must never reach it.
        fs::create_directories(m_root + "/outside/secret");
        std::ofstream(m_root + "/outside/secret/file") << "x";
        build(tree());
    }
    void TearDown() override { fs::remove_all(m_root); }

    static void build(const std::string& t) {
        fs::create_directories(t + "/b/inner");
        std::ofstream(t + "/a") << "1";
        std::ofstream(t + "/b/inner/deep") << "22";
        std::ofstream(t + "/B") << "3";  // byte order: "B" before "a" before "b"
        fs::create_directory_symlink("../outside/secret", t + "/linkToFolder");
        fs::create_directory_symlink("b", t + "/b/inner/loop");  // dangling inside: ./b/inner/b
        fs::create_symlink("/nowhere", t + "/dangling");
        ASSERT_EQ(::mkfifo((t + "/pipe").c_str(), 0600), 0);
    }

    std::string tree() const { return m_root + "/tree"; }
    std::string m_root;
};

char kindOf(const struct stat& st) {
    return S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : '?';
}

TEST_F(TreeWalkTest, visitsEveryItemOnceInByteOrderWithoutFollowingLinks) {
    std::vector<std::string> seen;
    sysbase::TreeWalk walk;
    walk.visit = [&](const sysbase::TreeItem& item) {
        seen.push_back(std::string(1, kindOf(item.st)) + std::to_string(item.depth) + " " + item.path);
        EXPECT_EQ(item.path.substr(item.path.size() - item.name.size()), item.name);
        return sysbase::Step::Continue;
    };
    walk.leave = [&](const sysbase::TreeItem& item) {
        seen.push_back("end " + item.path);
        return sysbase::Step::Continue;
    };
    ASSERT_EQ(walk.run(tree()), sysbase::TreeWalk::Outcome::Done);
    const std::vector<std::string> want = {"f0 B", "f0 a", "d0 b", "d1 b/inner", "f2 b/inner/deep", "l2 b/inner/loop",
                                           "end b/inner", "end b", "l0 dangling", "l0 linkToFolder", "?0 pipe"};
    EXPECT_EQ(seen, want);
}

TEST_F(TreeWalkTest, skipLeavesAFolderOutAndStopEndsTheWalk) {
    struct Case {
        const char* name;
        const char* at;            // the item the callback answers differently
        sysbase::Step answer;
        sysbase::TreeWalk::Outcome outcome;
        std::vector<std::string> seen;
    } cases[] = {
        {"skip a folder", "b", sysbase::Step::Skip, sysbase::TreeWalk::Outcome::Done,
         {"B", "a", "b", "dangling", "linkToFolder", "pipe"}},
        {"skip a file (nothing to leave out)", "a", sysbase::Step::Skip, sysbase::TreeWalk::Outcome::Done,
         {"B", "a", "b", "b/inner", "b/inner/deep", "b/inner/loop", "dangling", "linkToFolder", "pipe"}},
        {"stop inside", "b/inner/deep", sysbase::Step::Stop, sysbase::TreeWalk::Outcome::Stopped,
         {"B", "a", "b", "b/inner", "b/inner/deep"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        sysbase::TreeWalk walk;
        walk.visit = [&](const sysbase::TreeItem& item) {
            seen.push_back(item.path);
            return item.path == c.at ? c.answer : sysbase::Step::Continue;
        };
        EXPECT_EQ(walk.run(tree()), c.outcome) << c.name;
        EXPECT_EQ(seen, c.seen) << c.name;
    }
}

// The check-then-open race: a folder seen as a folder is a link by the time it is opened.
// The walk refuses to enter it (an Open fault), or goes on without it when told to.
TEST_F(TreeWalkTest, folderSwappedForALinkIsNeverEntered) {
    for (const bool goOn : {false, true}) {
        SCOPED_TRACE(goOn ? "going on" : "stopping");
        const std::string t = m_root + (goOn ? "/on" : "/off");
        build(t);
        std::vector<std::string> seen, faults;
        sysbase::TreeWalk walk;
        walk.visit = [&](const sysbase::TreeItem& item) {
            seen.push_back(item.path);
            if (item.path == "b") {
                EXPECT_EQ(::renameat(item.dirfd, "b", item.dirfd, "b-moved"), 0);
                EXPECT_EQ(::symlinkat("../outside/secret", item.dirfd, "b"), 0);
            }
            return sysbase::Step::Continue;
        };
        walk.fault = [&](sysbase::WalkFault kind, const std::string& path, int error) {
            faults.push_back(path + (kind == sysbase::WalkFault::Open ? " open " : " other ") +
                             (error == ELOOP || error == ENOTDIR ? "link" : std::to_string(error)));
            return goOn ? sysbase::Step::Continue : sysbase::Step::Stop;
        };
        const auto outcome = walk.run(t);
        EXPECT_EQ(faults, std::vector<std::string>{"b open link"});
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "b/file"), 0) << "walked into the link's target";
        if (goOn) {
            EXPECT_EQ(outcome, sysbase::TreeWalk::Outcome::Done);
            EXPECT_EQ(seen.back(), "pipe");
        } else {
            EXPECT_EQ(outcome, sysbase::TreeWalk::Outcome::Failed);
            EXPECT_EQ(walk.faultPath, "b");
            EXPECT_EQ(walk.faultKind, sysbase::WalkFault::Open);
        }
    }
}

TEST_F(TreeWalkTest, rootThatIsNoFolderIsAnOpenFaultAndFileBytesCountsOnlyFiles) {
    sysbase::TreeWalk walk;
    EXPECT_EQ(walk.run(tree() + "/a"), sysbase::TreeWalk::Outcome::Failed);
    EXPECT_EQ(walk.faultPath, "");
    EXPECT_EQ(walk.faultError, ENOTDIR);
    EXPECT_EQ(walk.run(tree() + "/missing"), sysbase::TreeWalk::Outcome::Failed);
    EXPECT_EQ(walk.faultError, ENOENT);
    // "1" + "22" + "3": the links (one to a folder holding a file) and the pipe add nothing.
    EXPECT_EQ(sysbase::fileBytes(tree()), 4u);
}

} // namespace
