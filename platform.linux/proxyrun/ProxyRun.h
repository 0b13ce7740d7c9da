#pragma once
// Starting and ending processes, shared by the launcher and the relaunch tool: the tool's
// mode names, a child started with an argument list, an application opened detached, and
// a bounded wait for a process to end.
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace PROXYRUN {

enum MODE : int { MODE_UNKNOWN = 0, MODE_RELAUNCH = 1 };

// "unknown", "relaunch"; null for any other value.
const char* toString(MODE mode);
// The mode named exactly `name` (case-sensitive); MODE_UNKNOWN for anything else.
MODE from(const char* name);

// A child process described by its program and arguments, started without waiting for it.
// It inherits the environment and the standard streams, but no other descriptor and never
// the caller's blocked signals or changed signal dispositions (sysbase/Spawn.h).
class RunCommand {
public:
    struct Task {
        std::string path;
        std::vector<std::string> args; // without the program name
        pid_t pid = 0;                 // set once started
    };
    using Callback = std::function<bool(const Task&)>;

    explicit RunCommand(const char* launchPath);
    virtual ~RunCommand() = default;
    RunCommand(RunCommand&&) noexcept = default;
    RunCommand& operator=(RunCommand&&) noexcept = default;
    RunCommand(const RunCommand&) = delete;
    RunCommand& operator=(const RunCommand&) = delete;

    // A null or empty path is ignored.
    RunCommand& setRun(const char* path);
    RunCommand& setArgs(const std::vector<std::string>& args);
    // false (and "launchAsync exception" in the log) when the program could not be started;
    // otherwise the callback's answer for the started task, or true without one.
    bool launch(const Callback& callback = nullptr);

private:
    Task* _task(); // created empty on first use
    std::unique_ptr<Task> m_task;
};

// Opens `target`: an application folder (its bundle executable), an executable file, or a
// program name looked up in PATH. The process is detached (own session, standard streams on
// /dev/null) and inherits the environment. true when it was started.
bool runProcess(const char* target, const std::vector<std::string>& args, bool reportFailure);

// The executable runProcess would start for `target`; empty when there is none.
std::string resolveExecutable(const char* target);

// Called by runProcess on a failed start when asked to report (the launcher sends it as
// telemetry; the relaunch tool installs nothing).
using FailureReporter =
    std::function<void(const char* target, const std::vector<std::string>& args, const char* errorDesc, int errorCode)>;
void setFailureReporter(FailureReporter reporter);

// Waits for process `pid` to end, polling every 16 ms, and kills it (SIGKILL) once
// `timeoutMs` have passed. A process that is gone or a zombie has ended. Always true.
bool waitForAppTerminated(int pid, int timeoutMs);

// Whether process `pid` exists and is not a zombie.
bool isProcessRunning(int pid);

} // namespace PROXYRUN
