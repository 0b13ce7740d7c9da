// The launcher killed at each rename, unlink, rmdir and fsync it makes while installing,
// patching and replacing itself (strace injects the SIGKILL at the call's entry), then run
// again: the installed folders end exactly as an uninterrupted run leaves them, player
// data survives, and a version record never names a version the folder does not hold.
#include "FaultFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace faults;
using e2e::readFile;
using e2e::writeFile;

namespace {

// The calls that change what is on disk, or make it durable.
const std::vector<std::string> kSteps = {"rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir",
                                         "fsync",  "fdatasync"};

struct Installed {
    Tree launcher, loader, game;
    std::string launcherVersion, gameVersion;
};

class CrashPoints : public FaultTest {
protected:
    Installed before, after;

    void SetUp() override {
        if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes on this machine";
        FaultTest::SetUp();
    }

    Installed installed() const {
        Installed s;
        s.launcher = installedLauncher();
        s.loader = snapshot(installedApp + "/storage/DAZav.app");
        s.game = snapshot(gameFolder());
        s.launcherVersion = recordedVersion(launcherRecord());
        s.gameVersion = recordedVersion(gameRecord());
        return s;
    }

    // For each call, the most times one process or thread made it in an uninterrupted run.
    std::map<std::string, int> countSteps() {
        restoreHome();
        const std::string trace = root + "steps.trace";
        std::string set;
        for (const auto& s : kSteps) set += (set.empty() ? "" : ",") + s;
        wrapper = {"strace", "-f", "-qq", "-o", trace, "-e", "trace=" + set};
        const e2e::LauncherRun run = runLauncher(120);
        wrapper.clear();
        EXPECT_EQ(0, run.status) << run.output;
        std::map<std::pair<std::string, std::string>, int> perTracee;
        std::istringstream lines(readFile(trace));
        static const std::regex call("^(\\d+) +([a-z0-9_]+)\\(");
        std::smatch m;
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, m, call)) ++perTracee[{m[1].str(), m[2].str()}];
        std::map<std::string, int> most;
        for (const auto& [key, n] : perTracee) most[key.second] = std::max(most[key.second], n);
        return most;
    }

    // Saves the home as it is, then runs the launcher to the end from it: `before` and
    // `after` are what an uninterrupted run starts from and leaves.
    void uninterruptedRun() {
        saveHome();
        before = installed();
        runToTheEnd("the uninterrupted run");
        after = installed();
    }

    // Every crash point from a fresh copy of the saved home: the state right after the
    // crash goes to `afterCrash`, and the next run must end where the uninterrupted run did.
    void crashEverywhere(const std::function<void(const Installed&, const std::string&)>& afterCrash) {
        const auto sizes = publishedFiles();
        int points = 0;
        for (const auto& [step, count] : countSteps()) {
            for (int n = 1; n <= count && !HasFailure(); ++n) {
                const std::string where = step + " #" + std::to_string(n);
                restoreHome();
                wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + step,
                           "-e", "inject=" + step + ":signal=KILL:when=" + std::to_string(n)};
                runLauncher(120);
                wrapper.clear();
                ++points;
                afterCrash(installed(), where);
                // A download the crash left whole is not asked for again.
                const auto held = heldDownloads(sizes);
                const size_t logBefore = fileRequests().size();
                runToTheEnd("the run after a crash at " + where);
                const auto requests = fileRequests();
                for (size_t i = logBefore; i < requests.size(); ++i) {
                    for (const auto& [name, have] : held) {
                        if (have != sizes.at(name)) continue;
                        EXPECT_EQ(std::string::npos, requests[i].find("/" + name + " "))
                            << name << " was whole after a crash at " << where << ", yet: " << requests[i];
                    }
                }
                const Installed now = installed();
                EXPECT_EQ("", difference(after.launcher, now.launcher)) << "launcher after a crash at " << where;
                EXPECT_EQ("", difference(after.loader, now.loader)) << "loader after a crash at " << where;
                EXPECT_EQ("", difference(after.game, now.game)) << "game after a crash at " << where;
            }
        }
        std::printf("crash points tried: %d\n", points);
    }

    // The bundle is the old one or the new one, whole, unless a patch commit is pending
    // (the next run finishes it).
    void expectLauncherOldOrNew(const Installed& now, const std::string& where) {
        if (fs::exists(installedApp + "/.hovpatch-stage")) return;
        const Tree& expected = now.launcherVersion == after.launcherVersion ? after.launcher : before.launcher;
        EXPECT_EQ("", difference(expected, now.launcher))
            << "launcher " << now.launcherVersion << " right after a crash at " << where;
    }

    // A version record may only name a version whose files are all in place.
    void expectGameRecordTrue(const Installed& now, const std::string& where) {
        if (now.gameVersion.empty()) return;
        const Tree game = installedGame();
        EXPECT_EQ("", difference(publishedGame(now.gameVersion), game))
            << "the record names game " << now.gameVersion << " after a crash at " << where;
    }
};

TEST_F(CrashPoints, fullInstall) {
    publishAndInstall();
    uninterruptedRun();
    ASSERT_EQ("", difference(publishedGame("1"), snapshot(gameFolder(), {"app_game_version.json"})));

    crashEverywhere([&](const Installed& now, const std::string& where) { expectGameRecordTrue(now, where); });
}

// A full update (no patch published) clears the folder but must keep the player's data.
TEST_F(CrashPoints, fullUpdateKeepingPlayerData) {
    publishAndInstall(false);
    runToTheEnd("the first install");
    writeFile(gameFolder() + "KX.Storage/save.dat", "level 7\n");
    releaseGame("2", false);
    uninterruptedRun();
    ASSERT_EQ("2", after.gameVersion);
    ASSERT_EQ("", difference(publishedGame("2"), installedGame()));
    ASSERT_EQ("level 7\n", readFile(gameFolder() + "KX.Storage/save.dat"));

    crashEverywhere([&](const Installed& now, const std::string& where) { expectGameRecordTrue(now, where); });
}

TEST_F(CrashPoints, patchUpdate) {
    publishAndInstall(true);
    runToTheEnd("the first install");
    writeFile(gameFolder() + "KX.Storage/save.dat", "level 7\n");
    releaseGame("2", true);
    uninterruptedRun();
    ASSERT_EQ("2", after.gameVersion);
    ASSERT_EQ("", difference(publishedGame("2"), installedGame()));
    ASSERT_NE(std::string::npos, e2e::E2ETest::fileRequests().back().find("app_game-1-to-2.rtp 200"));

    crashEverywhere([&](const Installed& now, const std::string& where) {
        // The patch commits by renames after its journal is durable (the next run finishes
        // them), and the record follows the commit: between the two the record still says 1,
        // and the next run finds the patch already applied.
        if (now.gameVersion == "1" && (fs::exists(gameFolder() + ".hovpatch-stage") ||
                                       difference(publishedGame("2"), installedGame()).empty()))
            return;
        expectGameRecordTrue(now, where);
    });
    for (const auto& line : fileRequests())
        EXPECT_EQ(std::string::npos, line.find("app_game-2.zip")) << "a crash cost the full package: " << line;
}

// Without a patch the launcher swaps its whole "Contents" for the new version's; settings kept beside it
// must come along, and the bundle must be the old one or the new one at every moment.
TEST_F(CrashPoints, selfReplacement) {
    publishAndInstall(true);
    runToTheEnd("the first install");
    writeFile(installedApp + "/Contents/Resources/configs/local.json", "{\"kept\": true}\n");
    releaseLauncher("1.0.1", false);
    uninterruptedRun();
    ASSERT_EQ("1.0.1", after.launcherVersion);
    ASSERT_EQ("{\"kept\": true}\n", readFile(installedApp + "/Contents/Resources/configs/local.json"));

    crashEverywhere([&](const Installed& now, const std::string& where) { expectLauncherOldOrNew(now, where); });
}

// With a patch the launcher's bundle is changed in place by the patch library; a crash in
// its commit is finished by the next run, which must still start.
TEST_F(CrashPoints, selfUpdateByPatch) {
    publishAndInstall(true);
    runToTheEnd("the first install");
    releaseLauncher("1.0.1", true);
    uninterruptedRun();
    ASSERT_EQ("1.0.1", after.launcherVersion);
    ASSERT_NE(std::string::npos, fileRequests().back().find("launcher-1.0.0-to-1.0.1.rtp"));

    crashEverywhere([&](const Installed& now, const std::string& where) { expectLauncherOldOrNew(now, where); });
}

} // namespace
