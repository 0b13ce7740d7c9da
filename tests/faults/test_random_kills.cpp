// The launcher killed with SIGKILL at random moments of a full install and of a patch
// update (seeded: HOV_FAULT_SEED repeats a series), once or twice per trial, then run to
// the end: the target version is installed byte-identical to what was published, and
// nothing the killed runs had completely downloaded is requested again; a part file is
// resumed from its last byte.
#include "FaultFixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace faults;
using e2e::readFile;
using e2e::writeFile;

namespace {

constexpr int kTrials = 30;

unsigned seedFromEnvironment() {
    const char* text = std::getenv("HOV_FAULT_SEED");
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20261215u;
}

class RandomKills : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        // 8 MiB that do not compress, so downloads and unpacking take a while.
        std::string big;
        std::mt19937 gen(11);
        big.resize(8u << 20);
        for (auto& c : big) c = static_cast<char>(gen());
        for (const char* v : {"1", "2"}) {
            std::string content = big;
            if (std::string(v) == "2") content.replace(3u << 20, 9, "version 2");
            writeFile(root + "game-" + v + "/data/huge.dat", content);
        }
    }

    // Kills the launcher and whatever it started from the home.
    void killRun(pid_t pid) {
        ::kill(pid, SIGKILL);
        waitLauncher(pid, 10);
        waitForHomeProcesses(0);
    }

    // Runs `trials` trials from the saved home; each must end in game `target`.
    void trials(const std::string& target, const char* what) {
        const unsigned seed = seedFromEnvironment();
        std::mt19937 gen(seed);
        // How long an uninterrupted run takes sets the range of the kill moments.
        restoreHome();
        const auto start = std::chrono::steady_clock::now();
        runToTheEnd("the uninterrupted run");
        const int span = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        const auto sizes = publishedFiles();

        int kills = 0;
        for (int trial = 1; trial <= kTrials && !HasFailure(); ++trial) {
            restoreHome();
            std::ostringstream story;
            story << what << " trial " << trial << " (HOV_FAULT_SEED=" << seed << ", run " << span << " ms):";
            // What the last killed run left, and where the log stood then.
            std::map<std::string, uintmax_t> held;
            size_t logBefore = 0;
            auto checkRequestsSince = [&] {
                const auto requests = fileRequests();
                std::set<std::string> seen;
                for (size_t i = logBefore; i < requests.size(); ++i) {
                    for (const auto& [name, have] : held) {
                        const std::string& line = requests[i];
                        if (line.find("/" + name + " ") == std::string::npos || seen.count(name)) continue;
                        seen.insert(name);
                        EXPECT_LT(have, sizes.at(name)) << story.str() << "\n" << name << " was whole yet fetched again: " << line;
                        if (have > 0 && have < sizes.at(name)) {
                            EXPECT_NE(std::string::npos, line.find("\"bytes=" + std::to_string(have) + "-\""))
                                << story.str() << "\n" << name << " had " << have << " bytes: " << line;
                        }
                    }
                }
            };
            const int killsThisTrial = 1 + static_cast<int>(gen() % 2);
            for (int k = 0; k < killsThisTrial; ++k) {
                const int delay = static_cast<int>(gen() % static_cast<unsigned>(span + span / 10 + 1));
                story << " kill at " << delay << " ms";
                const pid_t pid = startLauncher();
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                killRun(pid);
                ++kills;
                // nginx logs a request the killed run left open once it notices: wait for the log to settle.
                for (size_t last = SIZE_MAX, now = fileRequests().size(); now != last; now = fileRequests().size()) {
                    last = now;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                checkRequestsSince();
                held = heldDownloads(sizes);
                logBefore = fileRequests().size();
            }
            runToTheEnd(story.str());
            checkRequestsSince();
            EXPECT_EQ(target, recordedVersion(gameRecord())) << story.str();
            EXPECT_EQ("", difference(publishedGame(target), installedGame())) << story.str();
            EXPECT_FALSE(fs::exists(tmpFolder())) << story.str() << ": temporary files left behind";
        }
        std::printf("%s: %d trials, %d kills, seed %u, uninterrupted run %d ms\n", what, kTrials, kills, seed, span);
    }
};

TEST_F(RandomKills, fullInstall) {
    publishAndInstall(true, "16m");
    saveHome();
    trials("1", "full install");
}

TEST_F(RandomKills, patchUpdate) {
    publishAndInstall(true, "16m");
    runToTheEnd("the first install");
    writeFile(gameFolder() + "KX.Storage/save.dat", "level 7\n");
    releaseGame("2", true);
    saveHome();
    trials("2", "patch update");
    EXPECT_EQ("level 7\n", readFile(gameFolder() + "KX.Storage/save.dat"));
    const auto requests = fileRequests();
    EXPECT_NE(std::string::npos, requests.back().find("app_game-1-to-2.rtp")) << requests.back();
}

} // namespace
