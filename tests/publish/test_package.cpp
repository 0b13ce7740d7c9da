// hov-publish package: what the launcher unpacks is the folder that was packed.
#include "PatchApplyZIP.h"
#include "PublishFixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

using namespace publishtest;
namespace fs = std::filesystem;

namespace {

// Even seconds: the DOS date the launcher reads has two-second steps.
constexpr long long kBase = 1557000000;

// A game-like tree; `reverse` creates the same items in the opposite order.
void buildTree(const std::string& dir, bool reverse) {
    // Each step is a closure that creates the parent folders it needs, so the steps can run in
    // either order. Links may come before their targets, since creating a link does not look at
    // what it names.
    std::vector<std::function<void()>> steps = {
        [&] { writeFile(dir + "/bin/game.sh", "#!/bin/sh\necho game\n", 0755); },
        [&] { writeFile(dir + "/data/level1.dat", randomBytes(300000, 1)); },
        [&] { writeFile(dir + "/data/empty.dat", ""); },
        [&] { writeFile(dir + "/data/secret.key", "k", 0600); },
        [&] { writeFile(dir + "/readonly/fixed.txt", "fixed", 0444); },
        [&] { makeDir(dir + "/cache/empty"); },
        [&] { makeLink(dir + "/bin/latest", "game.sh"); },
        [&] { makeLink(dir + "/data/current", "../bin/game.sh"); },
        [&] { makeLink(dir + "/levels", "data"); },
        [&] { writeFile(dir + "/Names with spaces & ünïcödé.txt", "u"); },
    };
    if (reverse) std::reverse(steps.begin(), steps.end());
    fs::create_directories(dir);
    for (auto& step : steps) step();
    // Times last, innermost first, folders after what they hold.
    long long t = kBase;
    // Creating an entry renews the time of its folder, so times set any earlier would be lost. The
    // step of 259202 seconds is even, as the DOS date requires, and gives each item its own time;
    // the first gets 1557259202. Two items whose times were mixed up would therefore show in a
    // comparison.
    for (const char* rel : {"bin/game.sh", "data/level1.dat", "data/empty.dat", "data/secret.key", "readonly/fixed.txt",
                            "bin/latest", "data/current", "levels", "Names with spaces & ünïcödé.txt", "cache/empty",
                            "cache", "bin", "data", "readonly"})
        setTime(dir + "/" + rel, t += 86400 * 3 + 2);
    // Has to wait until fixed.txt exists, because an ordinary user cannot create files in a folder
    // without write permission. Changing the mode leaves the modification time just set untouched.
    fs::permissions(dir + "/readonly", static_cast<fs::perms>(0555));
}

TEST_F(PublishTest, packageUnpacksToTheIdenticalTree) {
    buildTree(path("src"), false);
    const RunResult r = runPublish({"package", path("src"), path("game.zip")});
    ASSERT_EQ(0, r.status) << r.output;
    // The root itself is not counted: the folders are bin, data, readonly, cache and cache/empty.
    // The link levels counts as a link although it names a folder.
    EXPECT_NE(r.output.find("6 files, 5 folders, 3 links"), std::string::npos) << r.output;

    ASSERT_EQ(Launcher::SUCCESS, Launcher::PatchApply::unzip(path("game.zip"), path("dest/")));
    // Times are compared here too, along with modes, contents and link targets.
    EXPECT_EQ("", describeDiff(snapshot(path("src")), snapshot(path("dest"))));
}

// The packages must match byte for byte. As the sources are called a and b, the name of the packed
// folder must not get into the archive either, and neither may the order in which the file system
// lists the entries.
TEST_F(PublishTest, sameTreeGivesTheSamePackageWhateverTheCreationOrder) {
    buildTree(path("a"), false);
    buildTree(path("b"), true);
    ASSERT_EQ(0, runPublish({"package", path("a"), path("a.zip")}).status);
    // --quiet is given for one of the two, so it must have no effect on the package.
    ASSERT_EQ(0, runPublish({"package", "--quiet", path("b"), path("b.zip")}).status);
    EXPECT_EQ(readFile(path("a.zip")), readFile(path("b.zip")));
}

// Each source folder apart from ok has a single flaw, so the message can be tied to its cause. The
// folder ok is used where the arguments or the place of the ZIP file are at fault.
TEST_F(PublishTest, packageRefusesWhatTheLauncherCouldNotInstall) {
    writeFile(path("ok/a.txt"), "a");
    makeLink(path("escape/up"), "../../etc/passwd");
    makeLink(path("absolute/abs"), "/etc/passwd");
    // On Linux a backslash is an ordinary character in a file name, so this makes one file and no
    // folder.
    writeFile(path("backslash/a\\b"), "x");
    makeDir(path("fifo"));
    ASSERT_EQ(0, ::mkfifo(path("fifo/pipe").c_str(), 0644));
    // Four names of 250 bytes and three slashes make 1003 bytes, still below the limit of 1024.
    // The file added next brings the path to 1003 + 1 + 100 = 1104 bytes, so it is the item that
    // exceeds it, while no single name is too long for the file system.
    makeDir(path("long/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" +
                 std::string(250, 'd')));
    writeFile(path("long/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" +
                   std::string(250, 'd') + "/" + std::string(100, 'e')),
              "deep");
    makeDir(path("out"));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"package"}, 2, "expected DIR ZIP_FILE"},
        {{"package", path("ok")}, 2, "expected DIR ZIP_FILE"},
        {{"package", path("missing"), path("out/p.zip")}, 2, "not a folder"},
        {{"package", "--level", "12", path("ok"), path("out/p.zip")}, 2, "bad value for --level"},
        {{"package", "--frobnicate", path("ok"), path("out/p.zip")}, 2, "unknown option"},
        {{"package", path("ok"), path("no/such/p.zip")}, 1, "does not exist"},
        {{"package", path("ok"), path("ok/p.zip")}, 1, "inside the folder"},
        {{"package", path("ok"), path("out")}, 1, "is a folder"},
        {{"package", path("escape"), path("out/p.zip")}, 1, "points outside"},
        {{"package", path("absolute"), path("out/p.zip")}, 1, "Put a copy in the tree instead"},
        {{"package", path("backslash"), path("out/p.zip")}, 1, "backslash"},
        {{"package", path("fifo"), path("out/p.zip")}, 1, "not a file, folder or symbolic link"},
        {{"package", path("long"), path("out/p.zip")}, 1, "longer than 1024 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const RunResult r = runPublish(c.args);
        EXPECT_EQ(c.status, r.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        // Nothing half-written is left behind.
        EXPECT_TRUE(fs::is_empty(path("out")));
        // Checks the one target that lies outside out: a ZIP file written into the folder being
        // packed could end up containing itself.
        EXPECT_FALSE(fs::exists(path("ok/p.zip")));
    }
}

} // namespace
