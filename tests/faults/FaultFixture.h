#pragma once
// Shared ground of the fault cases: a published launcher, loader and game (versions 1 and
// 2), a home to run the launcher in that can be saved and put back between trials, and
// exact pictures of folder trees to compare installs with what was published.
#include "E2EFixture.h"

#include <map>
#include <string>
#include <vector>

namespace faults {

// Every item below a folder, by relative path: "d MODE", "f MODE CONTENT" (past 4 KiB, the
// size and SHA-256 instead of the content) or "l TARGET".
using Tree = std::map<std::string, std::string>;
// `skip` names relative paths left out, with all they hold.
Tree snapshot(const std::string& dir, const std::vector<std::string>& skip = {});
// The differences, one line each ("" when equal), for failure messages.
std::string difference(const Tree& expected, const Tree& actual);

// Whether strace can trace a process here (ptrace may be forbidden in a container).
bool straceWorks();

// The "version" of a version record file; "" when absent or unreadable.
std::string recordedVersion(const std::string& path);

class FaultTest : public e2e::E2ETest {
protected:
    void SetUp() override;

    // Starts nginx, publishes launcher 1.0.0, loader 1 and game 1 (with patches unless
    // `patches` is false), and installs launcher 1.0.0 into the home.
    void publishAndInstall(bool patches = true, const std::string& rate = "0");
    void releaseGame(const std::string& version, bool patch = true);
    // Bundles and publishes launcher `version` (with patches from earlier ones unless not).
    void releaseLauncher(const std::string& version, bool patch = true);

    // A run that must succeed: status 0 and the loader started.
    void runToTheEnd(const std::string& when);

    // Waits until no process runs a program from the home (a relaunched launcher, the
    // loader); those still there after the time-out are killed. false if any was.
    bool waitForHomeProcesses(int timeoutMs = 30000);

    void saveHome();
    // Puts the saved home back; folders named in `mountPoints` (and those above them) are
    // emptied rather than removed.
    void restoreHome();
    std::vector<std::string> mountPoints;

    // The published size of each package and patch, by file name.
    std::map<std::string, uintmax_t> publishedFiles() const;
    // What the temp folder holds of each of them: the whole size for a finished download,
    // else the length of its part file (absent: nothing).
    std::map<std::string, uintmax_t> heldDownloads(const std::map<std::string, uintmax_t>& published) const;

    std::string gameFolder() const { return home + "/.local/share/path9/"; }
    std::string gameRecord() const { return gameFolder() + "app_game_version.json"; }
    std::string launcherRecord() const { return installedApp + "/Contents/Resources/launcher_version.json"; }
    std::string tmpFolder() const { return home + "/.local/share/.qbtmp/path9/"; }
    // The game folder as published, and as installed (records, player data and temp left out).
    Tree publishedGame(const std::string& version) const { return snapshot(root + "game-" + version); }
    Tree installedGame() const;
    Tree publishedLauncher(const std::string& version) const;
    Tree installedLauncher() const { return snapshot(installedApp + "/Contents"); }
};

} // namespace faults
