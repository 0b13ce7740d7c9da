// A sample game loader: records the identity the launcher handed it (its arguments and
// QB_ENV_ variables) in the file named by HOV_LOADER_REPORT (default
// $HOME/loader-report.txt), written whole under a temporary name, then renamed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    std::string report;
    report += "pid " + std::to_string(::getpid()) + "\n";
    for (int i = 1; i < argc; ++i) report += std::string("arg ") + argv[i] + "\n";
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QB_ENV_", 7) == 0) vars.emplace_back(*e);
    std::sort(vars.begin(), vars.end());
    for (const auto& v : vars) report += "env " + v + "\n";
    std::fputs(report.c_str(), stdout);

    const char* target = std::getenv("HOV_LOADER_REPORT");
    const char* home = std::getenv("HOME");
    std::string path = target && *target ? target : std::string(home ? home : ".") + "/loader-report.txt";
    const std::string part = path + ".part";
    FILE* out = std::fopen(part.c_str(), "w");
    if (!out) return 1;
    const bool written = std::fputs(report.c_str(), out) >= 0;
    if (std::fclose(out) != 0 || !written || std::rename(part.c_str(), path.c_str()) != 0) return 1;
    return 0;
}
