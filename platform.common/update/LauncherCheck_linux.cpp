// Running a program to its end with a time limit: posix_spawn (a program that cannot be
// started is reported by the call itself), its output read through a pipe.
#include "LauncherCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace Launcher {

bool runToCompletion(const std::string& executable, const std::vector<std::string>& args, int timeoutSeconds,
                     std::string& why) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        why = std::string("cannot be started: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argStrings{executable};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Every library symbol is bound at start, so a missing one shows now, not mid-update.
    std::vector<std::string> envStrings{"LD_BIND_NOW=1"};
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LD_BIND_NOW=", 12) != 0) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        why = std::string("cannot be started: ") + std::strerror(spawned);
        return false;
    }

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool open = true, timedOut = false;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) open = false;
        else if (output.size() < 4096) output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // Output closed: the program is ending; it still gets the rest of its time to do so.
    while (!timedOut) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) timedOut = true;
        else ::usleep(10000);
    }
    if (timedOut) {
        ::kill(-pid, SIGKILL); // its own process group: whatever it started goes too
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        why = "did not end within " + std::to_string(timeoutSeconds) + " seconds";
        return false;
    }
    const std::string firstLine = output.substr(0, output.find('\n'));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    why = WIFEXITED(status) ? "ended with status " + std::to_string(WEXITSTATUS(status))
                            : "was killed by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (!firstLine.empty()) why += ": " + firstLine;
    return false;
}

} // namespace Launcher
