// proxyrun relaunch PID APPLICATION [ARGS...]: waits for process PID to end (killing it
// after 3 seconds), then opens APPLICATION with ARGS. 0 when it was started, -1 otherwise.
#include "ProxyRun.h"

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return -1;
    if (PROXYRUN::from(argv[1]) != PROXYRUN::MODE_RELAUNCH) return -1;
    if (argc < 3) return -1;
    PROXYRUN::waitForAppTerminated(std::atoi(argv[2]), 3000);
    if (argc < 4 || argv[3][0] == '\0') return -1;
    const std::vector<std::string> args(argv + 4, argv + argc);
    return PROXYRUN::runProcess(argv[3], args, false) ? 0 : -1;
}
