// A stand-in program for process tests. It writes what it was given into
// $HOV_HELPER_RECORD/<its file name>.rec (one "arg=" line per argument, one "env=" line per
// variable, its pid and session), then sleeps $HOV_HELPER_SLEEP_MS milliseconds (default 0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    const char* folder = std::getenv("HOV_HELPER_RECORD");
    if (folder && *folder) {
        std::string name = argv[0];
        name = name.substr(name.find_last_of('/') + 1);
        const std::string path = std::string(folder) + "/" + name + ".rec";
        const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
        {
            std::ofstream out(temp);
            out << "pid=" << ::getpid() << "\n";
            out << "session_leader=" << (::getsid(0) == ::getpid() ? 1 : 0) << "\n";
            out << "stdin_tty=" << ::isatty(0) << "\n";
            // The signals blocked at start: a launcher that blocks some must not pass that on.
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("SigBlk:", 0) == 0) out << "sigblk=" << line.substr(line.find_first_not_of(" \t", 7)) << "\n";
            for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
            for (char** e = environ; *e; ++e) out << "env=" << *e << "\n";
        }
        std::rename(temp.c_str(), path.c_str()); // whole or not at all, for pollers
    }
    const char* sleepMs = std::getenv("HOV_HELPER_SLEEP_MS");
    if (sleepMs && *sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(sleepMs)));
    return 0;
}
