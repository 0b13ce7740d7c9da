// The launcher and the game loader's process: a loader already running, a launcher started
// by the loader, and the relaunch after a self-update.
#include "LauncherFixture.h"
#include "XServer.h"

#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

using namespace linuxtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> commandLine(int pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return args;
}

// Processes running `executable`, other than `except`.
std::vector<int> processesOf(const std::string& executable, int except) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe == executable && std::stoi(name) != except) found.push_back(std::stoi(name));
    }
    return found;
}

// The parent of a running process; none once it has ended (its /proc entry is gone, or a
// zombie's), which a scan of /proc meets whenever a short-lived process ends between the
// listing and the read.
std::optional<int> parentOf(int pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state;
    int parent = -1;
    if (!(fields >> state >> parent) || state == "Z") return std::nullopt;
    return parent;
}

// A process of the launcher's executable that runs beside `launcher`, not started by it.
bool runsBeside(int pid, int launcher) {
    const std::optional<int> parent = parentOf(pid);
    return parent && *parent != launcher;
}

class LoaderTest : public LauncherTest {
protected:
    // A loader running from the install folder spelled in other letter case: the match
    // ignores case, as on the file systems where the launcher was first at home.
    pid_t startRunningLoader(long lifetimeMs) {
        const std::string exe = bundle + "storage/launcher.APP/contents/macos/dazav";
        copyFile(HOV_RECORD_HELPER, exe);
        const pid_t pid = startProcess(exe, {}, {{"HOV_HELPER_SLEEP_MS", std::to_string(lifetimeMs)}, {"HOV_HELPER_RECORD", records}});
        children.push_back(pid);
        EXPECT_TRUE(waitForRecord(records, "dazav").has_value());
        return pid;
    }
};

} // namespace

TEST_F(LoaderTest, RunningLoaderEndsTheRunWithoutUpdating) {
    // Without a display there is no window to raise: the launcher steps aside quietly.
    const pid_t loader = startRunningLoader(60000);
    const Exit exit = waitForExit(startLauncher(), 30s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exitRecordResult(), "RUNNING_GAME");
    EXPECT_EQ(requestsFor("update.json"), 0u);
    EXPECT_EQ(output(1).find("Error"), std::string::npos) << output(1);
    EXPECT_TRUE(isAlive(loader));
}

TEST_F(LoaderTest, LauncherStartedByTheLoaderWaitsForItThenEndsItAtTheLimit) {
    struct Case {
        long loaderLifetimeMs;
        bool killed;
    };
    for (const Case& c : {Case {1000, false}, Case {60000, true}}) {
        fs::remove_all(records);
        fs::create_directories(records);
        const pid_t loader = startRunningLoader(c.loaderLifetimeMs);
        const auto start = std::chrono::steady_clock::now();
        const pid_t launcher = startLauncher({}, {{"CF_LAUNCH_FROM_LOADER", "1"}});
        const Exit loaderExit = waitForExit(loader, 20s);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(loaderExit.timedOut);
        if (c.killed) {
            EXPECT_EQ(loaderExit.signal, SIGKILL);
            EXPECT_GE(waited, 2900ms);
        } else {
            EXPECT_TRUE(loaderExit.exited) << "killed although it quit by itself";
            EXPECT_EQ(loaderExit.status, 0);
        }
        // Then the run goes on (here to a failed download of the documents).
        const Exit exit = waitForExit(launcher, 60s);
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.status, 2);
        EXPECT_GT(requestsFor("update.json"), 0u);
    }
}

// The scan below must not take a process that has just ended for a second launcher.
TEST(ProcessScan, AProcessThatHasEndedRunsBesideNothing) {
    const pid_t ended = startProcess("/bin/true", {}, {});
    ASSERT_GT(ended, 0);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (isAlive(ended) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(runsBeside(ended, ::getpid())); // a zombie
    waitForExit(ended, 10s);
    EXPECT_FALSE(runsBeside(ended, ::getpid())); // gone
    EXPECT_FALSE(runsBeside(::getpid(), ::getppid()));
    EXPECT_TRUE(runsBeside(::getpid(), ::getpid()));
}

TEST_F(LoaderTest, InATerminalTheSelfUpdatedLauncherReplacesTheOldOneInTheSameProcess) {
    publish("launcher", "2.0.0", launcherPackage("2.0.0"));
    publish("app_loader", "1", loaderPackage());
    publish("app_game", "g1", makeZip(root + "game.zip", {{"data/level1.txt", "level one"}}));
    const std::string exe = bundle + "Contents/MacOS/HOV.launcher";

    const pid_t launcher = startLauncher();
    // The same process goes on as the new launcher; no second one ever runs beside it.
    std::vector<std::string> args;
    bool another = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (isAlive(launcher) && std::chrono::steady_clock::now() < until) {
        // A child the launcher is starting shows the launcher's executable until its exec.
        for (int pid : processesOf(exe, launcher))
            if (runsBeside(pid, launcher)) another = true;
        const std::vector<std::string> now = commandLine(launcher);
        if (now.size() > 1) args = now;
        std::this_thread::sleep_for(2ms);
    }
    const Exit exit = waitForExit(launcher, 10s);
    EXPECT_FALSE(another);
    EXPECT_EQ(args, (std::vector<std::string> {exe, "rerun"})) << output(1);
    EXPECT_TRUE(exit.exited) << output(1);
    EXPECT_EQ(exit.status, 0) << output(1);

    // The new launcher, up to date now, installed the rest and started the loader.
    auto record = waitForRecord(records, "DAZav", 60s);
    ASSERT_TRUE(record);
    EXPECT_NE(readFile(bundle + "Contents/Resources/launcher_version.json").find("2.0.0"), std::string::npos);
    EXPECT_EQ(readFile(gameFolder + "data/level1.txt"), "level one");
    EXPECT_EQ(requestsFor("launcher/2.0.0/full.zip"), 1u);
    EXPECT_EQ(record->env.count("CF_LAUNCH_FROM_LOADER"), 0u);
}

TEST_F(LoaderTest, AFailureAfterTheSelfUpdateIsShownInTheSameTerminalWithItsStatus) {
    publish("launcher", "2.0.0", launcherPackage("2.0.0"));
    publish("app_loader", "1", loaderPackage());
    publish("app_game", "g1", makeZip(root + "game.zip", {{"data/level1.txt", "level one"}}),
            hovtest::respond::status(404));

    const Exit exit = waitForExit(startLauncherInTerminal(), 60s);
    ASSERT_TRUE(exit.exited) << output(1);
    EXPECT_EQ(exit.status, 2) << output(1);
    const std::string out = output(1);
    // The new launcher's own status and failure, after the old one's download.
    // A fast download may be drawn only as it ends: the unpacking follows it.
    size_t relaunched = out.find("Downloading the launcher");
    if (relaunched == std::string::npos) relaunched = out.find("Unpacking the launcher");
    ASSERT_NE(relaunched, std::string::npos) << out;
    EXPECT_NE(out.find("Checking for updates", relaunched), std::string::npos) << out;
    EXPECT_NE(out.find("Fatal error ", relaunched), std::string::npos) << out;
    EXPECT_NE(readFile(bundle + "Contents/Resources/launcher_version.json").find("2.0.0"), std::string::npos);
    EXPECT_GE(requestsFor("app_game/g1/full.zip"), 1u);
    EXPECT_FALSE(waitForRecord(records, "DAZav", 200ms).has_value());
}

TEST_F(LoaderTest, UnderX11TheLoaderWindowIsRaisedOrTheFailureShown) {
    XServer x;
    if (!x.ok()) GTEST_SKIP() << "Xvfb could not be started";
    const pid_t loader = startRunningLoader(60000);

    // The loader has no managed window: it cannot be brought to the front.
    Exit exit = waitForExit(startLauncher({}, {{"DISPLAY", x.display()}}), 30s);
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(output(1).find("Fatal error FAIL_TO_FOREGROUND_GAME"), std::string::npos) << output(1);
    EXPECT_EQ(exitRecordResult(), "FAIL_TO_FOREGROUND_GAME");

    // Now a window manager lists a window of the loader: it is asked to raise it.
    FakeWindowManager manager(x.display());
    const xcb_window_t window = manager.manageWindowOf(static_cast<uint32_t>(loader));
    exit = waitForExit(startLauncher({}, {{"DISPLAY", x.display()}}), 30s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(output(2).find("Error"), std::string::npos) << output(2);
    const auto request = manager.waitForActivation(5000);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->window, window);
    EXPECT_EQ(requestsFor("update.json"), 0u);
    EXPECT_TRUE(isAlive(loader));
}
