#include "Spawn.h"

#include "Util_SysInfo.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>

namespace PROXYRUN::_spawn {

namespace {

struct Attributes {
    posix_spawnattr_t value;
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

} // namespace

int start(const std::string& path, const std::vector<std::string>& args, bool detached, pid_t& pid) {
    pid = 0;
    if (path.empty()) return ENOENT;
    Attributes attr;
    FileActions actions;
    if (!attr.ok || !actions.ok) return ENOMEM;

    // The launcher blocks SIGINT/SIGTERM to read them from its loop; a child must not keep that.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig = 1; sig < 32; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (detached) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setsigmask(&attr.value, &none);
    posix_spawnattr_setsigdefault(&attr.value, &defaults);
    posix_spawnattr_setflags(&attr.value, flags);
    if (detached) {
        posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The variables the launcher set for its children travel here, never through setenv.
    const std::vector<std::string> env = _Util::childEnvironment();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // glibc reports a failed exec of the child here (and reaps that child).
    return posix_spawn(&pid, path.c_str(), &actions.value, &attr.value, argv.data(), envp.data());
}

} // namespace PROXYRUN::_spawn
