// The process runner and proxyrun, with real processes: the recording helper stands in for
// applications and for processes to wait for.
#include "ProcessFixture.h"
#include "ProxyRun.h"

#include "Logger.h"
#include "Util.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

using namespace linuxtest;
using Clock = std::chrono::steady_clock;

namespace {

// Log lines of this process, for the runner's messages.
std::vector<std::string>& logLines() {
    // Built on first use, so the list exists by the time the log callback first pushes to it. It
    // is never cleared: lines from earlier tests in the same run stay in it.
    static std::vector<std::string> lines;
    return lines;
}
// Held while logLines() is read or appended to, because a log line may come from a thread other
// than the one searching.
std::mutex logLock;

// SetUp calls this for every test, but the logger is one object for the whole process, so the
// once_flag keeps the subscription to a single one.
void captureLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        _Util::TSingletone<_Util::Logger>::getInstance().on([](_Util::LogLevel, const char* line) {
            std::lock_guard<std::mutex> guard(logLock);
            logLines().push_back(line);
        });
    });
}

// Matches any part of any line captured since the first test of this fixture, so a check that a
// text is absent also covers what earlier tests logged.
bool logged(const std::string& text) {
    std::lock_guard<std::mutex> guard(logLock);
    for (const auto& line : logLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

long msSince(Clock::time_point start) {
    // The steady clock does not jump when the system time is changed, and the cast drops
    // fractions: 299.9 ms counts as 299.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class ProcessTest : public SandboxTest {
protected:
    void SetUp() override {
        // The sandbox has to be in place before its records path is put into the environment that
        // children inherit.
        SandboxTest::SetUp();
        captureLog();
        // Everything started from here records into this sandbox.
        ::setenv("HOV_HELPER_RECORD", records.c_str(), 1);
        ::unsetenv("HOV_HELPER_SLEEP_MS");
    }
    void TearDown() override {
        ::unsetenv("HOV_HELPER_RECORD");
        SandboxTest::TearDown();
    }
    // A helper process that lives for `ms` milliseconds.
    pid_t startSleeper(const std::string& name, long ms) {
        // The helper is copied under the requested name because its record is looked up by that
        // name; two sleepers in one test therefore need different names.
        const std::string path = root + "bin/" + name;
        copyFile(HOV_RECORD_HELPER, path);
        const pid_t pid = startProcess(path, {}, {{"HOV_HELPER_SLEEP_MS", std::to_string(ms)}});
        // Listed before the wait below, so the process is known to the fixture even when its
        // record never appears.
        children.push_back(pid);
        EXPECT_TRUE(waitForRecord(records, name).has_value()); // it is up and running
        return pid;
    }
};

} // namespace

TEST(ProxyRunModes, NamesAreExactAndCaseSensitive) {
    EXPECT_STREQ(PROXYRUN::toString(PROXYRUN::MODE_UNKNOWN), "unknown");
    EXPECT_STREQ(PROXYRUN::toString(PROXYRUN::MODE_RELAUNCH), "relaunch");
    // 2 is not a mode, so the answer is a null pointer and not "unknown"; a caller that prints the
    // name has to allow for that.
    EXPECT_EQ(PROXYRUN::toString(static_cast<PROXYRUN::MODE>(2)), nullptr);
    EXPECT_EQ(PROXYRUN::from("relaunch"), PROXYRUN::MODE_RELAUNCH);
    // "unknown" is a name toString gives out, yet parsing it ends in the same MODE_UNKNOWN as any
    // text that is not recognised.
    for (const char* other : {"Relaunch", "", "rerun", "unknown"}) EXPECT_EQ(PROXYRUN::from(other), PROXYRUN::MODE_UNKNOWN) << other;
    EXPECT_EQ(PROXYRUN::from(nullptr), PROXYRUN::MODE_UNKNOWN);
}

TEST_F(ProcessTest, ProxyrunRefusesBadCommandLinesWithoutTouchingTheProcess) {
    // Lives for 20 seconds, so it is still there after the refusals unless one of them ends it.
    // Only the "rerun" case names its process id.
    const pid_t bystander = startSleeper("bystander", 20000);
    const std::string app = makeHelperApp("Game.app", "game");
    const std::string pid = std::to_string(bystander);
    const std::vector<std::vector<std::string>> cases = {
        {},                                               // nothing at all
        {"rerun", pid, app},                              // not the relaunch mode
        {"relaunch"},                                     // no process id
        {"relaunch", "0"},                                // nothing to start
        {"relaunch", "0", ""},                            // an empty application
        {"relaunch", "0", root + "Missing.app", "a"},     // an application that is not there
    };
    for (const auto& args : cases) {
        const Exit exit = waitForExit(startProcess(HOV_PROXYRUN, args), std::chrono::seconds(10));
        EXPECT_TRUE(exit.exited);
        // An exit status keeps eight bits, so 255 is also how a result of -1 reaches the parent.
        EXPECT_EQ(exit.status, 255) << ::testing::PrintToString(args);
    }
    EXPECT_TRUE(isAlive(bystander));
    // That nothing was started can only be shown by waiting a little: a wrongly started game would
    // leave its record within these 200 ms.
    EXPECT_FALSE(waitForRecord(records, "game", std::chrono::milliseconds(200)).has_value());
}

TEST_F(ProcessTest, ProxyrunStartsTheApplicationWithExactlyItsArguments) {
    const std::string app = makeHelperApp("Game.app", "game");
    const auto start = Clock::now();
    // Process id 0 stands for no process: nothing to wait for.
    const Exit exit = waitForExit(startProcess(HOV_PROXYRUN, {"relaunch", "0", app, "first", "two words"}),
                                  std::chrono::seconds(10));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    // Far below the ten seconds allowed for the exit, so a tool that waited on process id 0 would
    // be noticed.
    EXPECT_LT(msSince(start), 2000);
    auto record = waitForRecord(records, "game");
    ASSERT_TRUE(record);
    // The mode, process id and application path are gone, and "two words" is still one argument,
    // so no shell has split the line.
    EXPECT_EQ(record->args, (std::vector<std::string> {"first", "two words"}));
    EXPECT_EQ(record->env["HOV_HELPER_RECORD"], records); // the environment is inherited
}

TEST_F(ProcessTest, ProxyrunStartsTheApplicationOnlyAfterTheProcessEnded) {
    // The 600 ms leave time to start the tool while this process is still running.
    const pid_t waited = startSleeper("launcher", 600);
    const std::string app = makeHelperApp("Game.app", "game");
    // The tool is a sibling of the sleeper, not its parent, so it has to notice the end without
    // being able to reap it.
    const pid_t tool = startProcess(HOV_PROXYRUN, {"relaunch", std::to_string(waited), app});
    // Our sleeper ends as a zombie (we are its parent), which counts as ended.
    auto record = waitForRecord(records, "game");
    ASSERT_TRUE(record);
    // The record exists only once the game runs, so a sleeper still alive here would mean the game
    // was started too early.
    EXPECT_FALSE(isAlive(waited));
    EXPECT_EQ(waitForExit(tool, std::chrono::seconds(10)).status, 0);
    // Reaped only now, which keeps its process id from being reused while the tool watches it. A
    // kill would show as a signal and leave exited false.
    const Exit sleeper = waitForExit(waited, std::chrono::seconds(1));
    EXPECT_TRUE(sleeper.exited) << "the waited process was killed instead of ending by itself";
}

TEST_F(ProcessTest, WaitEndsWhenTheProcessQuitsAndKillsItAtTheLimit) {
    // Quits after one second: waited for, not killed.
    pid_t pid = startSleeper("quitter", 1000);
    auto start = Clock::now();
    EXPECT_TRUE(PROXYRUN::waitForAppTerminated(pid, 3000));
    long waitedMs = msSince(start);
    // Less than the full 1000 ms, because the sleeper's second began before startSleeper returned
    // and the clock was started.
    EXPECT_GE(waitedMs, 700);
    // Staying under the 3000 ms limit shows that the wait ended because the process quit, not
    // because time ran out.
    EXPECT_LT(waitedMs, 2900);
    Exit exit = waitForExit(pid, std::chrono::seconds(1));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(logged("forceTerminated"));

    // Never quits: killed once the limit has passed.
    pid = startSleeper("stayer", 60000);
    start = Clock::now();
    // Ending the process by force also counts as success: true means it is gone, not that it left
    // by itself.
    EXPECT_TRUE(PROXYRUN::waitForAppTerminated(pid, 300));
    EXPECT_GE(msSince(start), 300);
    exit = waitForExit(pid, std::chrono::seconds(5));
    EXPECT_FALSE(exit.timedOut);
    // The process sleeps for a minute, so an end by SIGKILL within seconds can only come from the
    // limit of 300 ms.
    EXPECT_EQ(exit.signal, SIGKILL);
    EXPECT_TRUE(logged("PROXYRUN::waitForAppTerminated forceTerminated!!"));
}

TEST_F(ProcessTest, WaitForAProcessThatIsNotThereReturnsAtOnce) {
    const pid_t gone = startSleeper("gone", 0);
    waitForExit(gone, std::chrono::seconds(5)); // reaped: the id names nothing now
    // To kill(), 0 means the caller's own process group and -1 every process it may signal, so
    // both are expected to be treated as no process at all.
    for (int pid : {0, -1, static_cast<int>(gone)}) {
        const auto start = Clock::now();
        EXPECT_TRUE(PROXYRUN::waitForAppTerminated(pid, 3000));
        EXPECT_LT(msSince(start), 500) << pid;
        EXPECT_TRUE(logged("Not found running Application pid " + std::to_string(pid)));
    }
}

TEST_F(ProcessTest, RunProcessOpensApplicationFoldersDetached) {
    struct Case {
        const char* folder;
        const char* plistExecutable; // "" = no Info.plist
        const char* recordName;
    };
    // With Info.plist the bundle executable is used; without, the folder's name without ".app";
    // an Info.plist pointing outside the bundle is not followed.
    const Case cases[] = {
        {"Loader.app", "DAZav", "DAZav"},
        {"Plain.app", "", "Plain"},
    };
    for (const auto& c : cases) {
        const std::string app = makeHelperApp(c.folder, c.plistExecutable);
        // The trailing slash must not disturb finding the executable, and the quotes in the first
        // argument must arrive as they are.
        ASSERT_TRUE(PROXYRUN::runProcess((app + "/").c_str(), {"x=\"1\"", "two words"}, false)) << c.folder;
        auto record = waitForRecord(records, c.recordName);
        ASSERT_TRUE(record) << c.folder;
        EXPECT_EQ(record->args, (std::vector<std::string> {"x=\"1\"", "two words"}));
        // Leading its own session separates the application from the caller's session and
        // terminal.
        EXPECT_TRUE(record->sessionLeader);
        EXPECT_EQ(record->env["HOV_HELPER_RECORD"], records);
    }
    // From Contents/MacOS, three steps up lead out of Escape.app into the folder that holds it, so
    // this name points outside the bundle.
    const std::string escaping = makeHelperApp("Escape.app", "../../../bin/sh");
    // The helper is put under the fallback name, so that a start which ignores the plist leaves a
    // record called "Escape".
    copyFile(HOV_RECORD_HELPER, escaping + "/Contents/MacOS/Escape");
    EXPECT_TRUE(PROXYRUN::runProcess(escaping.c_str(), {}, false));
    EXPECT_TRUE(waitForRecord(records, "Escape").has_value());
    EXPECT_EQ(PROXYRUN::resolveExecutable(escaping.c_str()), escaping + "/Contents/MacOS/Escape");
}

TEST_F(ProcessTest, RunProcessFindsExecutablesAndNamesInPath) {
    copyFile(HOV_RECORD_HELPER, root + "bin/hovhelper");
    EXPECT_TRUE(PROXYRUN::runProcess((root + "bin/hovhelper").c_str(), {"direct"}, false));
    auto record = waitForRecord(records, "hovhelper");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, std::vector<std::string> {"direct"});

    copyFile(HOV_RECORD_HELPER, root + "path/hovnamed");
    // Copied into a string at once, because the pointer from getenv may no longer hold the old
    // value after setenv.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (root + "nothing:" + root + "path").c_str(), 1);
    // PATH now has two entries and only the second holds hovnamed, so the search must go past the
    // first. The result is kept until PATH is restored, and checked after that.
    const bool started = PROXYRUN::runProcess("hovnamed", {"by-name"}, false);
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_TRUE(started);
    record = waitForRecord(records, "hovnamed");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, std::vector<std::string> {"by-name"});
}

TEST_F(ProcessTest, RunProcessReportsStartsThatFail) {
    std::vector<std::string> reports;
    PROXYRUN::setFailureReporter([&](const char* target, const std::vector<std::string>& args, const char* desc, int code) {
        reports.push_back(std::string(target) + "|" + std::to_string(args.size()) + "|" + desc + "|" + std::to_string(code));
    });
    // Mode 0644 has no execute bit: the file is found but cannot be run.
    const std::string notExecutable = makeHelperApp("Locked.app", "DAZav", 0644);
    const std::string empty = root + "Empty.app";
    ::mkdir(empty.c_str(), 0755);
    const std::string missing = root + "Missing.app";
    // The order here fixes the indexes of the reports checked below.
    for (const std::string& target : {missing, notExecutable, empty, std::string("hov-no-such-program-anywhere")})
        EXPECT_FALSE(PROXYRUN::runProcess(target.c_str(), {"a"}, true)) << target;
    EXPECT_FALSE(PROXYRUN::runProcess(missing.c_str(), {}, false)); // not asked to report
    // The reporter refers to the local list of reports, so it is removed before that list goes out
    // of scope.
    PROXYRUN::setFailureReporter(nullptr);

    // Five starts failed, but the last one passed false and adds no report.
    ASSERT_EQ(reports.size(), 4u);
    // Searching backwards from position 0 finds only a match at the very start, so this is a
    // "begins with" check; the 1 is the argument count.
    EXPECT_EQ(reports[0].rfind(missing + "|1|", 0), 0u) << reports[0];
    EXPECT_NE(reports[1].find("Permission denied|13"), std::string::npos) << reports[1];
    EXPECT_NE(reports[2].find("|2"), std::string::npos) << reports[2]; // no such file
    EXPECT_FALSE(waitForRecord(records, "DAZav", std::chrono::milliseconds(200)).has_value());
}

TEST_F(ProcessTest, RunCommandStartsChildrenWithoutTheCallersBlockedSignals) {
    copyFile(HOV_RECORD_HELPER, root + "bin/tool");
    // The launcher blocks SIGINT/SIGTERM for its own loop; its children must not inherit that.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A signal mask survives both fork and exec, so without a reset the child would start with
    // these two blocked.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    pid_t started = 0;
    const bool launched = PROXYRUN::RunCommand((root + "bin/tool").c_str())
                              .setArgs({"relaunch", "42", "two words"})
                              .launch([&](const PROXYRUN::RunCommand::Task& task) {
                                  // The process id is read after launch returns, which works
                                  // because the callback has run by then: its answer becomes
                                  // launch's result.
                                  started = task.pid;
                                  return true;
                              });
    // Restored before the first assertion, which could leave the test early with the signals still
    // blocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(launched);
    children.push_back(started);
    auto record = waitForRecord(records, "tool");
    ASSERT_TRUE(record);
    // The recorded process is the very one launch reported, with no process in between.
    EXPECT_EQ(record->pid, started);
    EXPECT_EQ(record->args, (std::vector<std::string> {"relaunch", "42", "two words"}));
    // A hexadecimal mask with one bit per signal, signal n at bit n-1: SIGINT (2) and SIGTERM (15)
    // left blocked would give 0000000000004002.
    EXPECT_EQ(record->blockedSignals, "0000000000000000");
    EXPECT_FALSE(record->sessionLeader); // a plain child, unlike runProcess
}

TEST_F(ProcessTest, RunCommandThatCannotStartReturnsFalse) {
    const std::string notExecutable = root + "bin/plain";
    writeFile(notExecutable, "#!/bin/sh\n", 0644);
    for (const std::string& path : {root + "bin/missing", notExecutable, std::string()}) {
        bool called = false;
        EXPECT_FALSE(PROXYRUN::RunCommand(path.c_str()).launch([&](const PROXYRUN::RunCommand::Task&) {
            called = true;
            return true;
        })) << path;
        // The callback is reserved for a task that did start, so it can rely on a real process id.
        EXPECT_FALSE(called);
    }
    EXPECT_TRUE(logged("launchAsync exception"));
    // The callback's answer is launch's answer.
    copyFile(HOV_RECORD_HELPER, root + "bin/tool");
    PROXYRUN::RunCommand command((root + "bin/tool").c_str());
    PROXYRUN::RunCommand moved = std::move(command);
    EXPECT_FALSE(moved.launch([](const PROXYRUN::RunCommand::Task&) { return false; }));
    // A moved-from command may still be asked to launch and must answer false.
    EXPECT_FALSE(command.launch()); // moved-from: no task left
}
