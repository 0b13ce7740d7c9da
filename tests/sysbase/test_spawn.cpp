// The one spawner: whatever the parent's state (signals blocked or ignored, a descriptor
// left open without close-on-exec), the child starts clean, with exactly the environment
// given, and a program is never handed to a shell.
#include "sysbase/Spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs `spawn` with its output captured; the exit status in `status`.
std::string runCaptured(sysbase::Spawn spawn, int& status, int& error) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    spawn.outputFd = out[1];
    pid_t pid = 0;
    error = spawn.start(pid);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    status = -1;
    if (error == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    return text;
}

// The hex mask of `field` ("SigBlk", "SigIgn") in a /proc status text.
uint64_t maskOf(const std::string& status, const std::string& field) {
    const size_t at = status.find(field + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

TEST(Spawn, childStartsWithNoSignalBlockedOrIgnoredNoStrayDescriptorAndOnlyItsEnvironment) {
    // The parent's state a launcher has: SIGTERM blocked (read from its loop), SIGINT
    // ignored, and a descriptor some library opened without close-on-exec.
    sigset_t block, before;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);
    struct sigaction ignore {}, oldInt {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
    const int stray = ::dup2(STDIN_FILENO, 100);  // no close-on-exec, on purpose
    ASSERT_EQ(stray, 100);

    const std::vector<std::string> environment = {"ONLY=this", "PATH=/usr/bin:/bin"};
    int status = 0, error = 0;
    // Each program looks at itself, so that nothing in between (a shell) changes what it sees.
    const std::string signals =
        runCaptured({"/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, environment}, status, error);
    EXPECT_EQ(error, 0);
    const std::string descriptors = runCaptured({"/bin/ls", {"/proc/self/fd"}, environment}, status, error);
    EXPECT_EQ(error, 0);
    const std::string variables = runCaptured({"/usr/bin/env", {}, environment}, status, error);
    EXPECT_EQ(error, 0);

    ::close(stray);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

    EXPECT_EQ(maskOf(signals, "SigBlk"), 0u) << signals;
    // Signals 32 and 33 are the C library's own, which it keeps ignored in a child it starts.
    EXPECT_EQ(maskOf(signals, "SigIgn") & 0x7fffffffu, 0u) << signals;
    EXPECT_EQ(descriptors.find("100"), std::string::npos) << descriptors;
    EXPECT_EQ(variables, "ONLY=this\nPATH=/usr/bin:/bin\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Spawn, failuresAreReportedByTheCallAndNothingGoesThroughAShell) {
    const std::string dir = std::filesystem::temp_directory_path() / ("hov-spawn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A script without "#!": a shell would run it; exec refuses it.
    const std::string script = dir + "/no-interpreter", marker = dir + "/ran";
    std::ofstream(script) << "touch " << marker << "\n";
    ::chmod(script.c_str(), 0755);
    struct Case {
        const char* name;
        sysbase::Spawn spawn;
        int error;
    } cases[] = {
        {"missing program", {dir + "/missing", {}, {}}, ENOENT},
        {"not executable", {dir, {}, {}}, EACCES},
        {"script without interpreter", {script, {}, {}}, ENOEXEC},
        {"the same through PATH search", {script, {}, {}, true}, ENOEXEC},
        {"empty program", {"", {}, {}}, ENOENT},
    };
    for (const Case& c : cases) {
        int status = 0, error = 0;
        runCaptured(c.spawn, status, error);
        EXPECT_EQ(error, c.error) << c.name << ": " << std::strerror(error);
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a program was handed to a shell";
    std::filesystem::remove_all(dir);
}

TEST(Spawn, searchesPathOnlyWhenAskedAndNullStreamsAreEmpty) {
    int status = 0, error = 0;
    runCaptured({"true", {}, {}}, status, error);
    EXPECT_EQ(error, ENOENT) << "a bare name is a path unless PATH search is asked for";
    sysbase::Spawn quiet{"sh", {"-c", "cat; echo out"}, {}, true};
    quiet.input = sysbase::Spawn::Stream::Null;
    const std::string text = runCaptured(quiet, status, error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(text, "out\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
