#pragma once
// The launcher's command line, read before anything else runs: --help and --version answer
// at once, --log, --limit-rate, --verify and --offline shape the run, --install (from the installer) and
// --uninstall replace it, anything unknown is a usage error. The
// arguments the launcher gives itself when it relaunches ("rerun") are accepted quietly.
#include <cstdint>
#include <cstdio>
#include <string>

namespace Launcher {

struct CommandLine {
    enum class Action { RUN, HELP, VERSION, USAGE_ERROR, INSTALL, UNINSTALL };
    Action action = Action::RUN;
    bool log = false;         // --log or HOV_LAUNCHER_LOG=1
    bool verify = false;      // --verify: check and repair the installed game instead of a run
    bool offline = false;     // --offline: start the installed game without asking the servers
    bool start = true;        // INSTALL: start the installed launcher (not with --no-start)
    int64_t limitRate = 0;    // bytes per second for downloads; 0 for no cap
    long slowWindow = 0;      // HOV_SLOW_WINDOW: seconds before a stalled or slow mirror is left; 0: the default
    std::string error;        // what was wrong, for USAGE_ERROR
};

// The exit status of a wrong option or value (sysexits' EX_USAGE).
constexpr int kUsageErrorStatus = 64;

// `limitRateEnv`, `logEnv` and `slowWindowEnv` are the values of HOV_LIMIT_RATE,
// HOV_LAUNCHER_LOG and HOV_SLOW_WINDOW (null when unset); an option on the command line
// wins over its variable.
CommandLine parseCommandLine(int argc, const char* const* argv, const char* limitRateEnv, const char* logEnv,
                             const char* slowWindowEnv = nullptr);

// curl's rate syntax: a number of bytes per second, optionally with a fraction, and an
// optional K, M or G suffix (any case, powers of 1024). false for anything else.
bool parseRate(const std::string& text, int64_t& bytesPerSecond);

void printUsage(FILE* out, const char* program);

} // namespace Launcher
