// Running a program to its end with a time limit: started by the shared spawner (a program
// that cannot be started is reported by the call itself), its output read through a pipe.
#include "LauncherCheck.h"

#include "sysbase/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace Launcher {

bool runToCompletion(const std::string& executable, const std::vector<std::string>& args, int timeoutSeconds,
                     std::string& why) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        why = std::string("cannot be started: ") + std::strerror(errno);
        return false;
    }
    sysbase::Spawn spawn{executable, args, {"LD_BIND_NOW=1"}};
    // Every library symbol is bound at start, so a missing one shows now, not mid-update.
    for (std::string& entry : sysbase::currentEnvironment())
        if (entry.compare(0, 12, "LD_BIND_NOW=") != 0) spawn.environment.push_back(std::move(entry));
    spawn.input = sysbase::Spawn::Stream::Null;
    spawn.outputFd = out[1];
    spawn.newProcessGroup = true;
    pid_t pid = -1;
    const int spawned = spawn.start(pid);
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
