// The built launcher, run as a user would run it without a display: installs, starts the
// game loader, cancels on Ctrl-C, relaunches itself after a self-update, and keeps a second
// launcher away from the same installation.
#include "LauncherFixture.h"

#include <csignal>
#include <filesystem>
#include <thread>

using namespace linuxtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launcher is published at 1.0.0, the version the built binary reports for --version, so no
// self-update is expected and its package body can be empty. The helper's sleep is set in the
// launcher's environment and reaches the loader by inheritance.
TEST_F(LauncherTest, FirstInstallStartsTheLoaderWithTheConfiguredIdentity) {
    publish("launcher", "1.0.0", "");
    publish("app_loader", "1", loaderPackage());
    publish("app_game", "g1", gamePackage(root));

    // The loader lingers a little, so that its process can be looked at.
    const Exit exit = waitForExit(startLauncher({}, {{"HOV_HELPER_SLEEP_MS", "5000"}}), 60s);
    ASSERT_TRUE(exit.exited) << output(1);
    EXPECT_EQ(exit.status, 0) << output(1);

    // The launcher has already exited here, so the record comes from a loader that outlives it.
    // The /proc lookup further down has to happen within the loader's 5000 ms of sleep.
    auto record = waitForRecord(records, "DAZav");
    ASSERT_TRUE(record) << output(1);
    // The quotes are literal characters of each argument, and a value with a space stays one
    // argument: tags="two words" is a single element. The environment variables below carry the
    // same values without quotes.
    EXPECT_EQ(record->args, (std::vector<std::string> {"env=\"live\"", "brand=\"HOVTEST\"", "clientId=\"hovtest\"",
                                                        "lang=\"en\"", "tags=\"two words\"", "siteId=\"7\"",
                                                        "arch=\"x86_64\""}));
    EXPECT_EQ(record->env["QB_ENV_brand"], "HOVTEST");
    EXPECT_EQ(record->env["QB_ENV_tags"], "two words");
    EXPECT_EQ(record->env.count("QB_ENV_pathId"), 1u);
    EXPECT_EQ(record->env["QB_ENV_LAUNCHER_PATH"], bundle);
    // A loader leading its own session is outside the launcher's terminal, so a Ctrl-C or hangup
    // there does not reach it.
    EXPECT_TRUE(record->sessionLeader);
    std::error_code error;
    // With the error_code overload, a loader that has already gone gives an empty path and a
    // failed comparison instead of an exception.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(record->pid) + "/exe", error).string(), loaderExe);
    ::kill(record->pid, SIGKILL);

    EXPECT_EQ(readFile(gameFolder + "data/level1.txt"), "level one");
    EXPECT_NE(readFile(bundle + "storage/app_loader_version.json").find("\"1\""), std::string::npos);
    EXPECT_EQ(exitRecordResult(), "SUCCESS");
    const std::string out = output(1);
    EXPECT_NE(out.find("progress 100%"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

TEST_F(LauncherTest, TerminalRunNeverLoadsTheWindowToolkit) {
    publish("launcher", "1.0.0", "");
    publish("app_loader", "1", loaderPackage());
    publish("app_game", "g1", gamePackage(root));
    // The dynamic loader names every library it opens.
    const Exit exit = waitForExit(startLauncher({}, {{"LD_DEBUG", "files"}}), 60s);
    ASSERT_TRUE(exit.exited) << output(1);
    EXPECT_EQ(exit.status, 0) << output(1);
    const std::string out = output(1);
    // This proves that the trace reached the captured output; without it, the two absence checks
    // below would pass on an empty trace.
    ASSERT_NE(out.find("libexpapply"), std::string::npos) << "the loader named no library";
    EXPECT_EQ(out.find("libgtk-3"), std::string::npos);
    EXPECT_EQ(out.find("libhov-window"), std::string::npos);
}

TEST_F(LauncherTest, CtrlCDuringADownloadCancelsAndKeepsThePartFile) {
    // The extra 1 MiB (1 << 20 bytes) makes the package far larger than the 4096 bytes awaited
    // below, so the signal arrives with the download unfinished.
    const std::string package = gamePackage(root) + std::string(1 << 20, 'x');
    publish("launcher", "1.0.0", "");
    publish("app_loader", "1", loaderPackage());
    publish("app_game", "g1", package, stallingPackage(package));

    const pid_t launcher = startLauncher();
    const std::string part = tmpFolder + "full.zip.part";
    // The loader's package has the same file name: wait until the game's is being fetched.
    const auto gameAsked = [&] {
        for (const auto& request : server->requests())
            if (request.path == "/cdn/linux/app_game/g1/full.zip") return true;
        return false;
    };
    // The order of the conditions matters: file_size throws on a missing path, so exists is asked
    // first.
    ASSERT_TRUE(waitFor([&] { return gameAsked() && fs::exists(part) && fs::file_size(part) >= 4096; }, 60s))
        << output(1);
    ::kill(launcher, SIGINT);
    const Exit exit = waitForExit(launcher, 30s);
    ASSERT_TRUE(exit.exited) << output(1);
    // 130 is the shell's convention for Ctrl-C, 128 + 2 for SIGINT, but here the launcher returns
    // it itself: exited is true, so the signal did not kill it.
    EXPECT_EQ(exit.status, 130);
    EXPECT_TRUE(fs::exists(part));
    EXPECT_GE(fs::file_size(part), 4096u);
    EXPECT_EQ(exitRecordResult(), "USERCANCELED");
    // A passing run waits out this whole timeout, so it is kept short.
    EXPECT_FALSE(waitForRecord(records, "DAZav", 200ms).has_value()) << "the loader must not start";
    EXPECT_EQ(output(1).find("Error"), std::string::npos) << output(1);
}

TEST_F(LauncherTest, ConfigurationWithoutBrandEndsWithStatusOne) {
    writeLauncherConfig(R"("clientId": "hovtest", "environment": "live")");
    const Exit exit = waitForExit(startLauncher(), 30s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 1);
    EXPECT_NE(output(1).find("Invalid brand"), std::string::npos) << output(1);
    // The configuration is rejected before anything is asked of the server.
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(LauncherTest, SecondLauncherIsRefusedWhileTheFirstRuns) {
    const std::string package = gamePackage(root) + std::string(1 << 20, 'x');
    publish("launcher", "1.0.0", "");
    publish("app_loader", "1", loaderPackage());
    publish("app_game", "g1", package, stallingPackage(package));
    const pid_t first = startLauncher();
    // Once the game's package is requested, the first launcher is well past its startup, so the
    // second one meets a running launcher and not a race between two starts.
    ASSERT_TRUE(waitFor([&] { return requestsFor("app_game/g1/full.zip") > 0; }, 60s)) << output(1);

    const Exit second = waitForExit(startLauncher(), 30s);
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(second.status, 1);
    // Outputs are numbered in the order of the starts, so 2 is the refused launcher. Comparing the
    // whole text also rules out any status line before the message.
    EXPECT_EQ(output(2), "Already running: The launcher is already running; only one can run at a time.\n");
    EXPECT_TRUE(isAlive(first));

    ::kill(first, SIGTERM);
    const Exit exit = waitForExit(first, 30s);
    EXPECT_TRUE(exit.exited);
    // SIGTERM ends with the same status as Ctrl-C, not with 128 + 15 = 143.
    EXPECT_EQ(exit.status, 130);
    // Once the first has gone, the next launcher gets as far as the download again.
    const pid_t third = startLauncher();
    // The count runs over the whole test and already includes the first launcher's request, so it
    // has to exceed 1.
    EXPECT_TRUE(waitFor([&] { return requestsFor("app_game/g1/full.zip") > 1; }, 60s)) << output(3);
    ::kill(third, SIGTERM);
    EXPECT_EQ(waitForExit(third, 30s).status, 130) << output(3);
}
