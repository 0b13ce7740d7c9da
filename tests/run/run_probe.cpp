// One launcher run without a window: the test host drives the main process through its
// whole lifecycle and prints what a user would have seen, one "key=value" per line.
#include "TestHost.h"

#include "Config.h"
#include "LauncherCheck.h"
#include "Util.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void print(const std::string& key, const std::string& value) {
    std::string flat = value;
    for (char& c : flat)
        if (c == '\n') c = '|';
    std::cout << key << "=" << flat << "\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], Launcher::kSelfCheckOption) == 0) return Launcher::runSelfCheck();
    // Options: cancel-at=FRACTION cancels once a progress report reaches it.
    float cancelAt = -1;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "cancel-at=", 10) == 0) cancelAt = std::strtof(argv[i] + 10, nullptr);

    int status = 0;
    {
        TestHost host;
        if (cancelAt >= 0)
            host.onProgress = [&host, cancelAt](float value) {
                if (value >= cancelAt && !host.isCanceled()) {
                    // As the close button: the flag, then the exit path cancels transfers.
                    host.setCancel();
                    host.cancelAll();
                }
            };
        const int init = host.init();
        print("init", std::to_string(init));
        if (init == 0) {
            host.runThread();
            const auto result = host.waitForResult();
            print("run", result ? Launcher::toString(*result) : "none");
            if (result) host.setPatchResult(*result);
        } else {
            status = 1;
        }
        host.onLauncherExit();
        for (const auto& alert : host.alerts) print("alert", alert.title + ": " + alert.message);
        for (const auto& start : host.appStarts) print("appStart", Launcher::toString(start, " "));
        for (const auto& start : host.launcherStarts) print("launcherStart", Launcher::toString(start, " "));
        print("unlocks", std::to_string(host.unlockCalls));
        print("progressReports", std::to_string(host.progress().size()));
        print("lastProgress", host.progress().empty() ? "" : std::to_string(host.progress().back()));
        for (const char* name : {"QB_ENV_env", "QB_ENV_brand", "QB_ENV_clientId", "QB_ENV_lang", "QB_ENV_tags",
                                 "QB_ENV_siteId", "QB_ENV_pathId", "QB_ENV_arch"}) {
            const char* value = std::getenv(name);
            print(name, value ? value : "<unset>");
        }
    }
    std::cout.flush();
    return status;
}
