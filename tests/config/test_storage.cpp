/*
 * Runs a copy of the probe program inside a throwaway home and application folder and checks the
 * paths, log lines and version records it reports. A test fills a Sandbox with files, starts a
 * Probe in it and sends commands one line at a time; an answer is a run of key=value lines closed
 * by a single dot. The probe loads its configuration on "config" and checks its records on
 * "validate", so the order of commands is part of what is tested. Files on disk outlast a probe
 * but not its sandbox.
 */
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
extern char** environ;

namespace {

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next command makes the probe read it. Earlier content is replaced.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string readText(const fs::path& path) { return hovtest::readFile(path.string()); }

// A fake home and a fake application folder holding a copy of the probe as its executable.
struct Sandbox {
    fs::path root, home, bundle;
    explicit Sandbox(const std::string& bundleName = "HOV.launcher.app") {
        char pattern[] = "/tmp/hov-storage-XXXXXX";
        root = mkdtemp(pattern);
        home = root / "home";
        bundle = root / "apps" / bundleName;
        fs::create_directories(home);
        // The tests expect the probe to derive its folders from the place of its own executable,
        // which is why it is copied into this layout instead of being run where it was built.
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(HOV_PATH_PROBE, bundle / "Contents/MacOS/HOV.launcher");
        // This default yields the storage name c1_UAT, the folder that most paths in the tests
        // below are built with.
        setConfig(R"({"config":{"brandId":"hov","clientId":"c1","environment":"uat"}})");
    }
    // A Probe has to be declared after its Sandbox: it is then destroyed first, and its process
    // has ended before the folders go.
    ~Sandbox() { fs::remove_all(root); }
    void setConfig(const std::string& json) const { writeText(bundle / "Contents/Resources/launcher_config.json", json); }
    fs::path dataRoot() const { return home / ".local/share"; }
};

// The probe as a child process, spoken to line by line.
class Probe {
public:
    Probe(const Sandbox& box, std::vector<std::string> extraEnv = {}) {
        int in[2], out[2];
        // Close-on-exec keeps the original pipe ends out of the child; the copies made on
        // descriptors 0 and 1 do not carry the flag. Otherwise the child would hold the write end
        // of its own input and could not see it end.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The environment is built from nothing, so an XDG_DATA_HOME or HOME of the test run
        // cannot leak into the probe. Tests add their own variables after these.
        std::vector<std::string> env = {"HOME=" + box.home.string(), "PATH=/usr/bin:/bin"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // These pointers refer into the strings of env, so env must stay unchanged until the spawn
        // call has returned. The list ends with a null pointer, as posix_spawn requires.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string exe = (box.bundle / "Contents/MacOS/HOV.launcher").string();
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. If it kept the write end of the output pipe,
        // reading would not reach end of file after the child exits, and ask would hang.
        close(in[0]);
        close(out[1]);
        m_in = fdopen(in[1], "w");
        m_out = fdopen(out[0], "r");
    }
    ~Probe() {
        // The pipes are closed before waiting, so a probe still reading its input sees it end and
        // the wait cannot block on that. waitpid then collects the process, which would otherwise
        // stay behind as a zombie.
        ask("quit");
        fclose(m_in);
        fclose(m_out);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }

    // Sends one command; returns its answer as key=value pairs.
    std::map<std::string, std::string> ask(const std::string& command) {
        fprintf(m_in, "%s\n", command.c_str());
        // A stream on a pipe is fully buffered: without the flush the command would stay here
        // while both sides wait for each other.
        fflush(m_in);
        std::map<std::string, std::string> answer;
        char line[65536];
        // The loop also stops at end of file, so a probe that has exited gives a short or empty
        // answer and not a hang.
        while (fgets(line, sizeof line, m_out)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text == ".") break;
            // Splitting at the first equals sign keeps later ones in the value, as in the
            // UrlConfigRemote answer with its query string. A line without one becomes a key with
            // an empty value.
            const auto eq = text.find('=');
            answer[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
        }
        return answer;
    }

private:
    pid_t m_pid = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
};

} // namespace

TEST(Storage, PathsComeFromTheApplicationFolderHomeAndConfiguration) {
    Sandbox box;
    Probe probe(box);
    const std::string bundle = box.bundle.string() + "/";
    const std::string data = box.dataRoot().string() + "/";

    // Before the configuration is loaded the storage name is empty: the persistent folder
    // is not available and is computed again once it is.
    auto before = probe.ask("paths");
    // Indexing the map gives an empty string for a key that was not answered, so this holds for an
    // absent line as well as for an empty value.
    EXPECT_EQ(before["PersistStoragePath"], "");
    EXPECT_EQ(before["Update3"], "");
    EXPECT_EQ(probe.ask("config")["result"], "0");

    auto p = probe.ask("paths");
    EXPECT_EQ(p["LauncherFile"], bundle + "Contents/MacOS/");
    EXPECT_EQ(p["LauncherPath"], bundle);
    EXPECT_EQ(p["LauncherResourcePath"], bundle + "Contents/Resources/");
    EXPECT_EQ(p["LauncherStoragePath"], bundle + "storage/");
    EXPECT_EQ(p["LauncherConfigPath"], bundle + "storage/.config/");
    EXPECT_EQ(p["AppDataRoot"], data);
    EXPECT_EQ(p["DesktopPath"], box.home.string() + "/Desktop/");
    EXPECT_EQ(p["PersistStoragePath"], data + "c1_UAT/");
    EXPECT_EQ(p["AppLoaderName"], "HOV.launcher.app");
    EXPECT_EQ(p["DefaultConfigPath"], bundle + "Contents/Resources/launcher_config.json");
    // The folders by component number: 1 is the application folder itself, 2 lies in its storage
    // folder, 3 is the persistent folder, and 4 belongs to no component.
    EXPECT_EQ(p["Update1"], bundle);
    EXPECT_EQ(p["Update2"], bundle + "storage/HOV.launcher.app/");
    EXPECT_EQ(p["Update3"], data + "c1_UAT/");
    EXPECT_EQ(p["Update4"], "");
    EXPECT_EQ(p["UrlConfigRemote"], "/v1.1/hov/launcher?clientid=c1&os=linux&architecture=&launcherVersion=");
    // The temporary folder was computed (and created) before the configuration: it keeps
    // the empty storage name, as it always has.
    EXPECT_EQ(p["QBTmpPath"], data + ".qbtmp//");
}

TEST(Storage, DataRootFollowsAbsoluteXdgDataHomeOnly) {
    Sandbox box;
    // The desktop folder is taken from this file, with $HOME replaced by the sandbox home. It has
    // to exist before the probe is asked.
    writeText(box.home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    {
        Probe probe(box, {"XDG_DATA_HOME=" + (box.root / "xdg").string()});
        auto p = probe.ask("paths");
        EXPECT_EQ(p["AppDataRoot"], (box.root / "xdg").string() + "/");
        EXPECT_EQ(p["DesktopPath"], box.home.string() + "/Schreibtisch/");
    }
    // A relative value is ignored, as the XDG base directory rules ask, and the root falls back to
    // .local/share in the home.
    Probe relative(box, {"XDG_DATA_HOME=relative/dir"});
    EXPECT_EQ(relative.ask("paths")["AppDataRoot"], box.dataRoot().string() + "/");
}

TEST(Storage, ResourceLookupOrderForEveryType) {
    Sandbox box;
    const fs::path res = box.bundle / "Contents/Resources";
    const fs::path cfg = box.bundle / "storage/.config";
    const fs::path win = box.dataRoot() / "c1_UAT/windows";
    // The same name is put in three places, so the path in the answer tells which folder was
    // searched first. The contents are not compared.
    writeText(res / "both.json", "b");
    writeText(cfg / "both.json", "c");
    writeText(win / "both.json", "p");
    writeText(res / "bundle_only.json", "b");
    Probe probe(box);
    // Without the configuration the storage name would be empty and the persistent folder, which
    // types 0 and 2 use, would not be available.
    probe.ask("config");
    // Type 0 prefers the persistent windows folder and type 1 the .config folder; both fall back
    // to the bundled resources and answer empty if nothing is found. Types 2, 3 and 4 each name
    // one of these folders directly.
    struct { const char* name; int type; fs::path expected; } cases[] = {
        {"both.json", 0, win / "both.json"},
        {"both.json", 1, cfg / "both.json"},
        {"bundle_only.json", 0, res / "bundle_only.json"},
        {"bundle_only.json", 1, res / "bundle_only.json"},
        {"missing.json", 0, ""},
        {"missing.json", 1, ""},
        {"missing.json", 2, win / "missing.json"},  // built, not tested
        {"missing.json", 3, cfg / "missing.json"},
        {"missing.json", 4, res / "missing.json"},
        {"both.json", 7, win / "both.json"},        // unknown types search like 0
        {"bundle_only.json", 7, res / "bundle_only.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe.ask(std::string("resource ") + c.name + " " + std::to_string(c.type))["resource"], c.expected.string())
            << c.name << " type " << c.type;
}

TEST(Storage, EmptyStorageNameLeavesGameFoldersUnavailable) {
    Sandbox box;
    box.setConfig(R"({"config":{"brandId":"hov"}})"); // live, no client: empty storage name
    Probe probe(box);
    EXPECT_EQ(probe.ask("config")["result"], "0");
    auto p = probe.ask("paths");
    EXPECT_EQ(p["PersistStoragePath"], "");
    EXPECT_EQ(p["Update3"], "");
    // Type 2 builds a path without looking for the file, so the empty answer comes from the
    // unavailable folder and not from x.bmp being absent.
    EXPECT_EQ(probe.ask("resource x.bmp 2")["resource"], "");
}

TEST(Storage, LogSwitchIsReadForEveryLine) {
    Sandbox box;
    const fs::path log = box.bundle / "storage/Output.launcher.log";
    const fs::path gameSwitch = box.dataRoot() / "c1_UAT/KX.Storage/.storage";
    const fs::path hovSwitch = box.dataRoot() / ".hov/.storage";
    writeText(log, "kept\n");
    Probe probe(box);
    probe.ask("initlog");
    probe.ask("log before config");  // the game folder is unknown until the configuration loads
    probe.ask("config");
    // Neither switch file exists yet, so this line is dropped.
    probe.ask("log off");
    writeText(gameSwitch, R"({"logVerbose": true})");
    probe.ask("log x 5");
    writeText(gameSwitch, R"({"logVerbose": "true"})");
    writeText(hovSwitch, R"({"logVerbose": false})");
    probe.ask("log string is not a boolean");
    // The game switch still holds the string, so it is this file alone that turns logging on.
    writeText(hovSwitch, R"({"logVerbose": true})");
    probe.ask("log framework switch");
    fs::remove(hovSwitch);
    probe.ask("log removed again");

    std::istringstream lines(readText(log));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // The line from before the start survives because the log is appended to; of the log commands,
    // two found a switch set to true.
    ASSERT_EQ(got.size(), 3u) << readText(log);
    EXPECT_EQ(got[0], "kept");
    EXPECT_EQ(got[1].substr(23), " [debug] x 5");
    EXPECT_EQ(got[2].substr(23), " [debug] framework switch");
}

TEST(Storage, LogLinesFromManyThreadsNeverInterleave) {
    Sandbox box;
    // This switch lies outside the game folder, so the burst is logged without loading the
    // configuration first.
    writeText(box.dataRoot() / ".hov/.storage", R"({"logVerbose": true})");
    Probe probe(box);
    probe.ask("initlog");
    probe.ask("logburst 4 50");
    std::istringstream lines(readText(box.bundle / "storage/Output.launcher.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Keeps the index arithmetic below within the line.
        ASSERT_GT(line.size(), 40u);
        // A line ends in 3000 copies of one character followed by " end". The character is taken
        // from just before that ending, and the first different one from 3004 back must be the
        // space at 4 from the end. A foreign character earlier means two threads mixed their
        // output, and a shorter line fails too, because the search then starts beyond its end.
        const char t = line[line.size() - 5];
        EXPECT_EQ(line.substr(line.size() - 4), " end");
        EXPECT_EQ(line.find_first_not_of(t, line.size() - 3004), line.size() - 4) << "mixed line " << count;
    }
    EXPECT_EQ(count, 200);
}

TEST(Storage, VersionRecordsAreCheckedAgainstInstallFolders) {
    Sandbox box;
    const fs::path data = box.dataRoot() / "c1_UAT";
    const fs::path storage = box.bundle / "storage";
    writeText(box.bundle / "Contents/Resources/launcher_version.json", R"({"update":{"version":"1.2"}})");
    // The game's record names a version, but its folder holds only the record itself.
    writeText(data / "app_game_version.json", R"({"update":{"name":"game","version":7}})");
    // The loader was installed while the launcher folder had another name.
    writeText(storage / "app_loader_version.json", R"({"update":{"version":"3.0","path":"Old.app"}})");
    writeText(storage / "Old.app/Contents/MacOS/DAZav", "loader");

    Probe probe(box);
    probe.ask("config");
    // Comparing records with folders happens here; until then they stay as loaded, which the next
    // test shows.
    probe.ask("validate");
    auto launcher = probe.ask("version 1");
    EXPECT_EQ(launcher["version"], "1.2");
    // The record has no name, so this one is supplied by default.
    EXPECT_EQ(launcher["name"], "launcher");
    auto game = probe.ask("version 3");
    EXPECT_EQ(game["version"], ""); // a number is no version
    EXPECT_EQ(game["name"], "game");

    auto loader = probe.ask("version 2");
    EXPECT_EQ(loader["version"], "3.0");
    // The application folder's present name replaces Old.app in the record in memory, in the
    // folder on disk and in the stored record, so all of them agree again.
    EXPECT_EQ(loader["path"], "HOV.launcher.app");
    EXPECT_TRUE(fs::exists(storage / "HOV.launcher.app/Contents/MacOS/DAZav"));
    EXPECT_FALSE(fs::exists(storage / "Old.app"));
    EXPECT_NE(readText(storage / "app_loader_version.json").find("\"path\": \"HOV.launcher.app\""), std::string::npos);
    EXPECT_EQ(probe.ask("version 0")["file"], "");
}

TEST(Storage, VersionOfMissingInstallFolderIsEmptiedAndUnvalidatedRecordsKept) {
    Sandbox box;
    const fs::path data = box.dataRoot() / "c1_UAT";
    writeText(box.bundle / "storage/app_loader_version.json", R"({"update":{"version":"2.0","path":"HOV.launcher.app"}})");
    {
        // The first probe ends with this block; both probes read the same record, and the
        // difference is the validate command.
        Probe probe(box);
        probe.ask("config");
        EXPECT_EQ(probe.ask("version 2")["version"], "2.0"); // no main process: kept as loaded
    }
    Probe probe(box);
    probe.ask("config");
    probe.ask("validate");
    EXPECT_EQ(probe.ask("version 2")["version"], ""); // the loader folder does not exist
}
