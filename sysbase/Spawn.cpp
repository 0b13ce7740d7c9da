/*
 * Starts a child with posix_spawn from the settings in a Spawn object, without changing the
 * calling process. start() prepares the attributes (signals, session, process group), then the
 * file actions (streams, closing the rest), then the argument and environment arrays. The first
 * preparation step that fails sets `error`, later ones are skipped, and no child is started.
 */
#include "sysbase/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace sysbase {

namespace {

struct Attributes {
    posix_spawnattr_t value;
    // Declared after value, which its initialiser fills in; the destructor destroys only what was
    // really initialised.
    bool ok = posix_spawnattr_init(&value) == 0;
    ~Attributes() {
        if (ok) posix_spawnattr_destroy(&value);
    }
};

struct FileActions {
    posix_spawn_file_actions_t value;
    bool ok = posix_spawn_file_actions_init(&value) == 0;
    ~FileActions() {
        if (ok) posix_spawn_file_actions_destroy(&value);
    }
};

// The result points into the given strings, so they must outlive it and stay unchanged until the
// spawn call. posix_spawn takes char* const[], hence the casts, and finds the end by the closing
// null.
std::vector<char*> pointers(const std::vector<std::string>& strings, const std::string* first) {
    std::vector<char*> out;
    out.reserve(strings.size() + 2);
    if (first) out.push_back(const_cast<char*>(first->c_str()));
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

int Spawn::start(pid_t& pid) const {
    pid = 0;
    if (program.empty()) return ENOENT;
    Attributes attr;
    FileActions actions;
    if (!attr.ok || !actions.ok) return ENOMEM;

    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    // The dispositions of SIGKILL and SIGSTOP cannot be set, so they are left out.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    if (newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
    int error = posix_spawnattr_setsigmask(&attr.value, &none);
    if (!error) error = posix_spawnattr_setsigdefault(&attr.value, &defaults);
    // Group 0 means a new group whose id is the child's own pid.
    if (!error && newProcessGroup) error = posix_spawnattr_setpgroup(&attr.value, 0);
    if (!error) error = posix_spawnattr_setflags(&attr.value, flags);

    const auto stream = [&](int fd, Stream how, int openFlags) {
        if (!error && how == Stream::Null) error = posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null", openFlags, 0);
    };
    stream(STDIN_FILENO, input, O_RDONLY);
    // With outputFd set, both standard output and standard error go there, and the settings
    // `output` and `errors` are not looked at.
    if (outputFd >= 0) {
        if (!error) error = posix_spawn_file_actions_adddup2(&actions.value, outputFd, STDOUT_FILENO);
        if (!error) error = posix_spawn_file_actions_adddup2(&actions.value, outputFd, STDERR_FILENO);
    } else {
        stream(STDOUT_FILENO, output, O_WRONLY);
        stream(STDERR_FILENO, errors, O_WRONLY);
    }
    // Last, after the streams took what they need from above 2.
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
    if (error) return error;

    const std::vector<char*> argv = pointers(args, &program);
    const std::vector<char*> envp = pointers(environment, nullptr);
    // posix_spawnp searches PATH only for a name without a slash. Both calls return the error
    // number itself and do not report through errno.
    return searchPath ? posix_spawnp(&pid, program.c_str(), &actions.value, &attr.value, argv.data(), envp.data())
                      : posix_spawn(&pid, program.c_str(), &actions.value, &attr.value, argv.data(), envp.data());
}

} // namespace sysbase
