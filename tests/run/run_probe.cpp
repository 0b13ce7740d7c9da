// One launcher run without a window: the test host drives the main process through its
// whole lifecycle and prints what a user would have seen, one "key=value" per line.
#include "TestHost.h"

#include "Config.h"
#include "LauncherCheck.h"
#include "Util.h"
#include "Util_SysInfo.h"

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

// The value of "name=VALUE" when arg is that option, else null.
const char* option(const char* arg, const char* name) {
    const size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], Launcher::kSelfCheckOption) == 0) return Launcher::runSelfCheck();
    // Options: cancel-at=FRACTION cancels once a progress report reaches it; runApp=CODE and
    // runLauncher=CODE are what starting the loader or the relaunch answers; init-twice
    // calls init again after the first; cancel-after-result closes the window (a cancel)
    // once the outcome was handled.
    float cancelAt = -1;
    bool initTwice = false, cancelAfterResult = false;
    TestHost host;
    for (int i = 1; i < argc; ++i) {
        if (const char* v = option(argv[i], "cancel-at")) cancelAt = std::strtof(v, nullptr);
        if (const char* v = option(argv[i], "runApp")) host.runAppAnswer = static_cast<Launcher::RESULT_CODE>(std::atoi(v));
        if (const char* v = option(argv[i], "runLauncher"))
            host.runLauncherAnswer = static_cast<Launcher::RESULT_CODE>(std::atoi(v));
        initTwice = initTwice || std::strcmp(argv[i], "init-twice") == 0;
        cancelAfterResult = cancelAfterResult || std::strcmp(argv[i], "cancel-after-result") == 0;
    }

    int status = 0;
    {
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
        if (initTwice) print("init", std::to_string(host.init()));
        if (init == 0) {
            host.runThread();
            const auto result = host.waitForResult();
            print("run", result ? Launcher::toString(*result) : "none");
            if (result) host.setPatchResult(*result);
            if (cancelAfterResult) host.setCancel();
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
            const char* value = _Util::getEnvVar(name); // what the game loader would receive
            print(name, value ? value : "<unset>");
        }
    }
    std::cout.flush();
    return status;
}
