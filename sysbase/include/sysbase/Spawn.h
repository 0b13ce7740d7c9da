#pragma once
// The one way every part starts a program. The child starts clean whatever the parent's
// state: no signal blocked and every signal at its default (the launcher blocks SIGINT and
// SIGTERM to read them from its loop), no descriptor but the three standard streams (a
// library's socket or lock opened without close-on-exec stays behind), and exactly the
// environment given. The program is executed directly, never through a shell.
#include <sys/types.h>

#include <string>
#include <vector>

namespace sysbase {

struct Spawn {
    std::string program;                   // a path, or with searchPath a name looked up in PATH
    std::vector<std::string> args;         // after argv[0], which is `program`
    std::vector<std::string> environment;  // the child's whole environment, "NAME=value"
    bool searchPath = false;

    enum class Stream { Inherit, Null };
    Stream input = Stream::Inherit, output = Stream::Inherit, errors = Stream::Inherit;
    int outputFd = -1;  // when set, standard output and errors both go to this descriptor

    bool newSession = false;       // its own session: detached from the terminal and its signals
    bool newProcessGroup = false;  // its own process group: killing -pid reaches all it started

    // Starts it: 0 with `pid` set, or the errno of the failure (also when the program
    // itself could not be executed: glibc reports that here and reaps the child).
    int start(pid_t& pid) const;
};

// The process's own environment, as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

} // namespace sysbase
