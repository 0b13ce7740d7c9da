#pragma once
// One end-to-end case: nginx over HTTPS (test CA) as CDN, API service and telemetry
// receiver; a sample game and loader published with hov-publish; a launcher bundled for
// this server and installed in a home of the case's own; the launcher run as a process
// in the terminal front end.
#include "Nginx.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

struct LauncherRun {
    int status = -1;     // exit status; -1 when killed or timed out
    std::string output;  // standard output and error
};

class E2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;
    // Where the case's folder is made: the temporary folder, unless a case that moves
    // gigabytes chooses memory.
    virtual std::string scratchBase() const;

    // Publishes a component version from a folder below root; false status fails the test.
    void release(const std::string& component, const std::string& version, const std::string& tree,
                 std::vector<std::string> extra = {});
    // Bundles the built launcher for this server into `out` with the given version
    // (`extra`: more options of hov-publish bundle).
    void bundleLauncher(const std::string& out, const std::string& version, const std::vector<std::string>& extra = {});
    // Publishes launcher 1.0.0 (bundled into root + "bundles/"), loader 1 and game 1 from
    // root + `game`, then installs the launcher in the home.
    void publishVersionOneAndInstall(const std::string& game = "game-1");
    // Copies root + "bundles/HOV.launcher.app" to the home's Applications folder.
    void installLauncher();
    // Starts the installed launcher with HOME set to the case's home; waits until it ends.
    LauncherRun runLauncher(int timeoutSeconds = 60);
    // Starts the launcher `exe` (behind `wrapper`) for `home` in the terminal front end,
    // trusting the test CA, with the loader's record at `report` and its output in `output`;
    // nothing of the caller's home, display or identity reaches it. -1 when it cannot start.
    static pid_t spawnLauncher(const std::string& exe, const std::string& home, const std::string& report,
                               const std::string& output, const std::vector<std::string>& wrapper = {},
                               const std::vector<std::string>& extraEnv = {},
                               const std::vector<std::string>& args = {});
    // The same, in two halves: start it, then wait for its end (or kill it first).
    pid_t startLauncher();
    LauncherRun waitLauncher(pid_t pid, int timeoutSeconds);
    // The loader's record of its arguments and QB_ENV_ variables; "" when it did not start.
    std::string waitForLoaderReport(int timeoutMs = 5000);
    // Access-log lines of the CDN that name a package or patch, in order.
    std::vector<std::string> fileRequests() const;

    // `rate` is nginx's limit_rate for CDN files ("0": none).
    void startServer(const std::vector<std::string>& cdnMirrors = {}, const std::string& rate = "0");
    std::string url_config(const std::vector<std::string>& cdnMirrors) const;

    // Programs put in front of the launcher's command line (a tracer, say), and variables
    // added to its environment.
    std::vector<std::string> wrapper;
    std::vector<std::string> extraEnv;
    // Arguments of the launcher itself (--verify, say).
    std::vector<std::string> launcherArgs;
    // More nginx directives for the CDN location ("max_ranges 0;", say); set before startServer.
    std::string cdnDirectives;

    std::string root;           // ends with "/"
    std::string home, cdn, installedApp;
    std::unique_ptr<Nginx> nginx;
    std::string base;           // https://127.0.0.1:PORT
    static std::string s_caDir;
};

using hovtest::readFile;
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string sha256Hex(const std::string& path);

} // namespace e2e
