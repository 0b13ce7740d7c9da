#include "../zip/ZipFixture.h"
#include "PatchBuilder.h"
#include "Sha256.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace hovtest;
extern char** environ;

namespace {

using Tree = std::map<std::string, std::string>; // relative path -> content

const std::string kTool = "#!/bin/sh\n# tool v1\n";
const std::string kPlist = "<plist><dict><key>CFBundleExecutable</key><string>HOV.launcher</string></dict></plist>";

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below root with its content.
Tree readTree(const fs::path& root) {
    Tree tree;
    if (!fs::exists(root)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) tree[fs::relative(entry.path(), root).string()] = readText(entry.path());
    return tree;
}

struct Answer {
    std::multimap<std::string, std::string> values;
    std::string get(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? "<none>" : it->second;
    }
    size_t count(const std::string& key) const { return values.count(key); }
};

// A home, an application folder running the probe as its launcher, and a CDN.
class Run : public ::testing::Test {
protected:
    fs::path root, home, bundle, trees;
    TestServer server;

    void SetUp() override {
        char pattern[] = "/tmp/hov-run-XXXXXX";
        root = mkdtemp(pattern);
        home = root / "home";
        bundle = root / "apps/HOV.launcher.app";
        trees = root / "trees";
        fs::create_directories(home);
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(HOV_RUN_PROBE, bundle / "Contents/MacOS/HOV.launcher");
        writeText(bundle / "Contents/Resources/launcher_version.json", R"({"update":{"version":"1"}})");
        writeText(bundle / "Contents/Resources/proxyrun", kTool);
        fs::permissions(bundle / "Contents/Resources/proxyrun", fs::perms(0755));
        writeText(bundle / "Contents/Resources/configs/user.cfg", "kept");
        setConfig(R"({"config":{"brandId":"hov","clientId":"c1"}})");
        setUrlConfig(server.baseURL() + "/cdn/");
        serveApi(true);
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path loaderFolder() const { return bundle / "storage/HOV.launcher.app"; }
    fs::path gameFolder() const { return home / ".local/share/c1"; }

    void setConfig(const std::string& json) { writeText(bundle / "Contents/Resources/launcher_config.json", json); }
    std::string urlConfig(const std::string& cdn) const {
        return R"({"urls":{"brine":")" + server.baseURL() + R"(/api","cdn":[")" + cdn +
               R"("]},"updates":{"launcher":"linux/launcher/update.json","app_loader":"linux/app_loader/update.json",)"
               R"("app_game":"linux/app_game/update.json"}})";
    }
    void setUrlConfig(const std::string& cdn) { writeText(bundle / "Contents/Resources/url_config.json", urlConfig(cdn)); }
    void serveApi(bool up) {
        server.on("/api/v1.1/hov/launcher", up ? respond::status(200, urlConfig(server.baseURL() + "/cdn/"))
                                                : respond::status(503));
    }

    // Publishes `version` of a component: its full package, and a patch from `from` when given.
    void publish(const std::string& component, const std::string& version, const Tree& files,
                 const std::string& from = "", bool corruptPatch = false) {
        const fs::path tree = trees / component / version;
        std::vector<ziptest::ZipEntry> entries;
        for (const auto& [name, content] : files) {
            writeText(tree / name, content);
            const bool program = name.rfind("Contents/MacOS/", 0) == 0;
            entries.push_back(ziptest::ZipEntry::file(name, content, program ? 0755 : 0644));
        }
        const fs::path out = root / "cdn" / component / version;
        fs::create_directories(out);
        ziptest::writeZip((out / "full.zip").string(), entries);
        std::string doc = R"({"update":{"name":")" + component + R"(","version":")" + version +
                          R"(","path":"{{currentPath}}/{{version}}","full":)" + item(out / "full.zip", "zip");
        if (!from.empty()) {
            hovpatch::BuildOptions options;
            options.threads = 1;
            hovpatch::BuildStats stats;
            std::string why;
            ASSERT_TRUE(hovpatch::buildPatch((trees / component / from).string(), tree.string(),
                                             (out / "from.rtp").string(), options, stats, why))
                << why;
            doc += R"(,"from":{")" + from + R"(":)" + item(out / "from.rtp", "rtp") + "}";
            if (corruptPatch) {
                // The document names the patch's size but no checksum: the damage is found
                // only when the patch is applied.
                std::string bytes = readText(out / "from.rtp");
                bytes[bytes.size() / 2] ^= 0x55;
                writeText(out / "from.rtp", bytes);
            }
        }
        doc += "}}";
        const std::string base = "/cdn/linux/" + component + "/";
        server.on(base + "update.json", respond::status(200, doc));
        server.on(base + version + "/full.zip", respond::ranged(readText(out / "full.zip")));
        if (!from.empty()) server.on(base + version + "/from.rtp", respond::ranged(readText(out / "from.rtp")));
    }
    static std::string item(const fs::path& file, const char* type) {
        return R"({"file":")" + file.filename().string() + R"(","type":")" + type + R"(","size":)" +
               std::to_string(fs::file_size(file)) + "}";
    }

    // Installs a version directly, as an earlier run would have left it.
    void preinstall(const std::string& component, const std::string& version, const fs::path& folder,
                    const fs::path& record) {
        fs::create_directories(folder);
        for (const auto& [name, content] : readTree(trees / component / version)) writeText(folder / name, content);
        writeText(record, R"({"update":{"version":")" + version + R"(","path":")" + folder.filename().string() + "\"}}");
    }

    Answer runLauncher(const std::vector<std::string>& options = {}) {
        const std::string exe = (bundle / "Contents/MacOS/HOV.launcher").string();
        std::vector<std::string> args = {exe};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        Answer answer;
        answer.values.emplace("status", std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) answer.values.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        return answer;
    }

    size_t fetched(const std::string& suffix) const {
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
        return n;
    }

    // Three components at version 1 on the CDN, installed or not.
    void publishVersionOne() {
        publish("launcher", "1", {{"Contents/Resources/launcher_version.json", R"({"update":{"version":"1"}})"}});
        publish("app_loader", "1", {{"Contents/MacOS/DAZav", "loader v1"}, {"Contents/Info.plist", "plist"}});
        publish("app_game", "1", {{"data/level1.bin", ziptest::noise(200000, 1)}, {"game.cfg", "v1"}});
    }
};

} // namespace

TEST_F(Run, FirstInstallBringsAllThreeComponentsAndStartsTheLoader) {
    publishVersionOne();
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "SUCCESS");
    EXPECT_EQ(a.count("alert"), 0u) << a.get("alert");
    EXPECT_EQ(readTree(loaderFolder()), readTree(trees / "app_loader/1"));
    Tree game = readTree(gameFolder());
    game.erase("app_game_version.json");
    EXPECT_EQ(game, readTree(trees / "app_game/1"));
    EXPECT_NE(readText(gameFolder() / "app_game_version.json").find("\"version\": \"1\""), std::string::npos);
    EXPECT_NE(readText(bundle / "storage/app_loader_version.json").find("\"version\": \"1\""), std::string::npos);
    EXPECT_EQ(a.get("appStart"), "env=\"live\" brand=\"HOV\" clientId=\"c1\" lang=\"en\"");
    EXPECT_EQ(a.get("lastProgress"), "1.000000");
    EXPECT_FALSE(fs::exists(home / ".local/share/.qbtmp/c1")); // the temp folder is gone after success

    // Up to date: nothing downloaded, no record written.
    const auto before = server.requestCount();
    const auto stamp = fs::last_write_time(gameFolder() / "app_game_version.json");
    const Answer again = runLauncher();
    EXPECT_EQ(again.get("run"), "SUCCESS");
    EXPECT_EQ(fetched(".zip"), 2u);
    EXPECT_EQ(server.requestCount() - before, 4u); // configuration and three documents
    EXPECT_EQ(fs::last_write_time(gameFolder() / "app_game_version.json"), stamp);
}

TEST_F(Run, PatchUpdatesAndFailedPatchFallsBackKeepingPlayerData) {
    publishVersionOne();
    ASSERT_EQ(runLauncher().get("run"), "SUCCESS");
    writeText(gameFolder() / "KX.Storage/save.dat", "progress");
    writeText(gameFolder() / "windows/Launcher_bg.bmp", "picture");
    writeText(gameFolder() / ".rum/queue", "records");
    writeText(gameFolder() / "stale.tmp", "left by the old version");

    Tree v2 = {{"data/level1.bin", ziptest::noise(200000, 1) + "more"}, {"game.cfg", "v2"}, {"data/level2.bin", "new"}};
    publish("app_game", "2", v2, "1");
    EXPECT_EQ(runLauncher().get("run"), "SUCCESS");
    EXPECT_EQ(fetched("/2/from.rtp"), 1u);
    EXPECT_EQ(fetched("/2/full.zip"), 0u);
    EXPECT_EQ(readText(gameFolder() / "game.cfg"), "v2");
    EXPECT_TRUE(fs::exists(gameFolder() / "stale.tmp")); // a patch leaves unknown files alone

    // A patch that no longer applies gives way to the full package.
    Tree v3 = {{"game.cfg", "v3"}};
    publish("app_game", "3", v3, "2", /*corruptPatch=*/true);
    EXPECT_EQ(runLauncher().get("run"), "SUCCESS");
    EXPECT_EQ(fetched("/3/full.zip"), 1u);
    Tree game = readTree(gameFolder());
    EXPECT_EQ(game["game.cfg"], "v3");
    EXPECT_EQ(game.count("data/level1.bin"), 0u); // the folder was emptied first
    EXPECT_EQ(game.count("stale.tmp"), 0u);
    EXPECT_EQ(game["KX.Storage/save.dat"], "progress");
    EXPECT_EQ(game["windows/Launcher_bg.bmp"], "picture");
    EXPECT_EQ(game[".rum/queue"], "records");
    EXPECT_NE(game["app_game_version.json"].find("\"version\": \"3\""), std::string::npos);
}

TEST_F(Run, PatchDownloadFailureEndsTheRunWithoutTheFullPackage) {
    publishVersionOne();
    ASSERT_EQ(runLauncher().get("run"), "SUCCESS");
    publish("app_game", "2", {{"game.cfg", "v2"}}, "1");
    server.on("/cdn/linux/app_game/2/from.rtp", respond::status(404, "gone"));
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "FAIL_TO_DOWNLOAD");
    EXPECT_EQ(fetched("/2/full.zip"), 0u);
    EXPECT_EQ(a.get("alert").rfind("Error: Fatal error FAIL_TO_DOWNLOAD|PID: ", 0), 0u);
    EXPECT_EQ(a.count("appStart"), 0u);
    EXPECT_EQ(readText(gameFolder() / "game.cfg"), "v1");
}

TEST_F(Run, LauncherSelfUpdateAsksForARelaunchKeepingConfigsAndTool) {
    publishVersionOne();
    // Full: the new package has no relaunch tool; the installed one is kept. The new
    // launcher must pass its self-check before it replaces the running one.
    const std::string newLauncher = readText(HOV_RUN_PROBE);
    publish("launcher", "2", {{"Contents/Resources/launcher_version.json", R"({"update":{"version":"2"}})"},
                              {"Contents/Info.plist", kPlist},
                              {"Contents/Resources/launcher_config.json", R"({"config":{"brandId":"hov","clientId":"c1"}})"},
                              {"Contents/Resources/url_config.json", urlConfig(server.baseURL() + "/cdn/")},
                              {"Contents/MacOS/HOV.launcher", newLauncher}});
    server.on("/cdn/linux/launcher/update.json",
              respond::status(200, R"({"update":{"name":"launcher","version":"2","path":"{{currentPath}}/2","full":)" +
                                       item(root / "cdn/launcher/2/full.zip", "zip") + "}}"));
    writeText(bundle / "storage/.config/url_config.json", urlConfig(server.baseURL() + "/cdn/"));
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "NEED_RERUN");
    EXPECT_EQ(a.get("launcherStart"), "rerun");
    EXPECT_EQ(a.get("unlocks"), "1");
    EXPECT_EQ(a.count("alert"), 0u);
    EXPECT_EQ(a.count("appStart"), 0u);
    EXPECT_EQ(readText(bundle / "Contents/MacOS/HOV.launcher"), newLauncher);
    EXPECT_EQ(readText(bundle / "Contents/Resources/proxyrun"), kTool);
    EXPECT_EQ(readText(bundle / "Contents/Resources/configs/user.cfg"), "kept");
    EXPECT_FALSE(fs::exists(home / ".local/share/.qbtmp/c1/replace.launcher.tmp"));
    EXPECT_FALSE(fs::exists(loaderFolder())); // the loader waits for the new launcher
}

TEST_F(Run, LauncherPatchAlsoEndsWithARelaunch) {
    publishVersionOne();
    publish("launcher", "2", {{"Contents/Resources/launcher_version.json", R"({"update":{"version":"2"}})"}}, "1");
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "NEED_RERUN");
    EXPECT_EQ(fetched("/launcher/2/from.rtp"), 1u);
    EXPECT_NE(readText(bundle / "Contents/Resources/launcher_version.json").find("\"2\""), std::string::npos);
    EXPECT_EQ(readText(bundle / "Contents/Resources/configs/user.cfg"), "kept");
}

TEST_F(Run, CancelDuringADownloadKeepsThePartFileAndShowsNothing) {
    publishVersionOne();
    preinstall("app_loader", "1", loaderFolder(), bundle / "storage/app_loader_version.json");
    server.on("/cdn/linux/app_game/1/full.zip", respond::drip(readText(root / "cdn/app_game/1/full.zip"),
                                                              std::chrono::milliseconds(1)));
    const Answer a = runLauncher({"cancel-at=0.01"});
    EXPECT_EQ(a.get("run"), "USERCANCELED");
    EXPECT_EQ(a.count("alert"), 0u);
    EXPECT_EQ(a.count("appStart"), 0u);
    EXPECT_TRUE(fs::exists(home / ".local/share/.qbtmp/c1/full.zip.part"));
    EXPECT_GT(fs::file_size(home / ".local/share/.qbtmp/c1/full.zip.part"), 0u);
}

TEST_F(Run, UnreachableConfigurationServiceStillUpdatesFromTheStoredConfiguration) {
    publishVersionOne();
    serveApi(false);
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "SUCCESS");
    EXPECT_EQ(fetched("/api/v1.1/hov/launcher"), 1u);
    EXPECT_TRUE(fs::exists(gameFolder() / "game.cfg"));
}

TEST_F(Run, StorageThatCannotBeCreatedFailsTheRun) {
    publishVersionOne();
    writeText(bundle / "storage", "a file where the storage folder belongs");
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "FAIL_TO_INIT_STORAGE");
    EXPECT_EQ(a.get("alert").rfind("Error: Fatal error FAIL_TO_INIT_STORAGE", 0), 0u);
}

TEST_F(Run, GameWithoutStorageNameFailsBeforeWritingAnything) {
    setConfig(R"({"config":{"brandId":"hov"}})"); // no client, no path: no game folder
    publishVersionOne();
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "INVALID_PARAM");
    EXPECT_EQ(fetched("/app_game/1/full.zip"), 0u);
    EXPECT_FALSE(fs::exists(bundle / "Contents/MacOS/game.cfg"));
}

TEST_F(Run, GameGetsTheIdentityAsArgumentsAndEnvironment) {
    publishVersionOne();
    // A brand and the storage only (a brand alone names no game folder).
    setConfig(R"({"config":{"brandId":"ab","pathId":"c1"}})");
    Answer a = runLauncher();
    EXPECT_EQ(a.get("appStart"), "env=\"live\" brand=\"AB\" lang=\"en\" pathId=\"c1\"");
    EXPECT_EQ(a.get("QB_ENV_clientId"), "");
    EXPECT_EQ(a.get("QB_ENV_tags"), "");
    EXPECT_EQ(a.get("QB_ENV_brand"), "AB");

    setConfig(R"({"config":{"brandId":"ab","name":"N","clientId":"c1","environment":"UAT","language":"de",)"
              R"("tag":"two words","siteId":"s\"q","pathId":"c1","arch":"x86_64"}})");
    a = runLauncher();
    EXPECT_EQ(a.get("appStart"), "env=\"uat\" brand=\"AB\" clientId=\"c1\" lang=\"de\" tags=\"two words\" "
                                 "siteId=\"s\"q\" pathId=\"c1\" arch=\"x86_64\"");
    EXPECT_EQ(a.get("QB_ENV_siteId"), "s\"q");
    EXPECT_EQ(a.get("QB_ENV_env"), "uat");
}
