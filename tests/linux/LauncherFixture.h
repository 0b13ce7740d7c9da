#pragma once
// A launcher installed for real in a sandbox: a copy of the built application folder with
// its own configuration, a home folder of its own, and a loopback server acting as API
// service, CDN and telemetry receiver. The game loader it installs is the recording helper.
#include "ProcessFixture.h"
#include "TestServer.h"

#include <chrono>
#include <functional>
#include <memory>

namespace linuxtest {

struct ZipItem {
    std::string name;
    std::string data;
    unsigned mode = 0644;
};
// A full package written with minizip, Unix modes in the external attributes.
std::string makeZip(const std::string& scratchPath, const std::vector<ZipItem>& items);
// A small game package written at `root` + "game.zip".
std::string gamePackage(const std::string& root);
// A package whose download stalls after its first 64 KiB, until the client hangs up.
hovtest::Handler stallingPackage(std::string body);
// Polls `condition` every 10 ms; false when `timeout` passed first.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

class LauncherTest : public SandboxTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Contents of launcher_config.json's "config" object (JSON members, without braces).
    void writeLauncherConfig(const std::string& members);
    // Serves a component's update document; `zip` empty means no full package.
    void publish(const std::string& component, const std::string& version, const std::string& zip,
                 hovtest::Handler packageHandler = nullptr);
    // The loader package: Info.plist naming DAZav and the helper as DAZav.
    std::string loaderPackage();
    // The launcher package: this launcher's own files, recording `version`.
    std::string launcherPackage(const std::string& version);

    // Starts the launcher in the terminal front end; its output goes to output(n).
    pid_t startLauncher(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& env = {});
    // The same behind programs that run it (`wrapper` first on the command line).
    pid_t startLauncherBehind(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env = {});
    // The same in a pseudo-terminal (script(1)); output(n) is what that terminal showed, and
    // the exit status is the launcher's.
    pid_t startLauncherInTerminal(const std::vector<std::string>& args = {},
                                  const std::map<std::string, std::string>& env = {});
    std::string output(int run) const { return readFile(root + "out" + std::to_string(run) + ".txt"); }

    // The "result" of the first "launcher.exit" record received within the time-out.
    std::string exitRecordResult(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    size_t requestsFor(const std::string& pathPart) const;

    // Starts a command line with the launcher's test environment added to `env`.
    pid_t _start(std::vector<std::string> line, const std::map<std::string, std::string>& env);

    std::unique_ptr<hovtest::TestServer> server;
    std::string bundle;       // root + "Launcher.app/"
    std::string home;         // root + "home/"
    std::string loaderExe;    // where the installed loader's executable belongs
    std::string gameFolder;   // persistent storage of the game
    std::string tmpFolder;    // the launcher's download folder
    int runs = 0;
};

} // namespace linuxtest
