// Whole runs where something goes wrong on the way: broken transfers, folders an ordinary
// user cannot empty, player data that cannot be set aside, sizes that are no sizes, and
// the outcomes the main process decides (failed starts, init alerts, exit records).
#include "RunFixture.h"

#include <sys/stat.h>

#include <cerrno>

using namespace runtest;

namespace {

// "UID:GID" of an ordinary user to run the launcher as; "" when this test already runs as
// one. Sets `why` when there is no way to switch.
std::string ordinaryUser(std::string& why) {
    if (geteuid() != 0) return "";
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        why = "setpriv (util-linux) is missing";
        return "";
    }
    return "65534:65534"; // nobody:nogroup
}

void chownTree(const fs::path& root, uid_t uid, gid_t gid) {
    lchown(root.c_str(), uid, gid);
    for (const auto& entry : fs::recursive_directory_iterator(root)) lchown(entry.path().c_str(), uid, gid);
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

class RunFaults : public Run {
public:
    // For the set-up steps of the decision table below.
    using Run::bundle;
    using Run::publish;
    using Run::setConfig;

protected:
    fs::path tmpFolder() const { return home / ".local/share/.qbtmp/c1"; }

    // Runs as the ordinary user, who owns everything the test made.
    Answer runAsUser(const std::string& user, const std::vector<std::string>& options = {}) {
        if (!user.empty()) chownTree(root, 65534, 65534);
        return runLauncher(options, user);
    }
};

TEST_F(RunFaults, BrokenPackageTransferKeepsItsPartForTheNextAttemptAndTheNextRun) {
    publishVersionOne();
    preinstall("app_loader", "1", loaderFolder(), bundle / "storage/app_loader_version.json");
    const std::string package = readText(root / "cdn/app_game/1/full.zip");
    server.on("/cdn/linux/app_game/1/full.zip", respond::rangedBreakingOff(package));

    const Answer failed = runLauncher();
    EXPECT_EQ(failed.get("run"), "FAIL_TO_DOWNLOAD");
    std::vector<std::string> ranges;
    for (const auto& r : server.requests())
        if (r.path == "/cdn/linux/app_game/1/full.zip") ranges.push_back(r.header("range"));
    // The second attempt continues where the first broke off, never from zero.
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_NE(ranges[i], "") << "request " << i << " started again from zero";
    const auto kept = fs::file_size(tmpFolder() / "full.zip.part");
    EXPECT_GT(kept, package.size() / 3);

    server.on("/cdn/linux/app_game/1/full.zip", respond::ranged(package));
    const size_t before = server.requestCount();
    EXPECT_EQ(runLauncher().get("run"), "SUCCESS");
    std::string resumedFrom;
    const auto requests = server.requests();
    for (size_t i = before; i < requests.size(); ++i)
        if (requests[i].path == "/cdn/linux/app_game/1/full.zip") resumedFrom = requests[i].header("range");
    EXPECT_EQ(resumedFrom, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(readTree(gameFolder())["game.cfg"], "v1");
}

TEST_F(RunFaults, ReadOnlyFolderOfAnInstalledGameIsEmptiedByTheNextFullInstall) {
    std::string why;
    const std::string user = ordinaryUser(why);
    if (!why.empty()) GTEST_SKIP() << why;
    publishVersionOne();
    // Our own packages list a folder after its contents, so the first install works.
    publish("app_game", "1", {{"ro/old.txt", "only in 1"}, {"ro/data.txt", "data 1"}, {"game.cfg", "v1"}}, "", false,
            {ziptest::ZipEntry::folder("ro/", 0555)});
    ASSERT_EQ(runAsUser(user).get("run"), "SUCCESS");
    ASSERT_EQ(modeOf(gameFolder() / "ro"), 0555u);

    publish("app_game", "2", {{"ro/data.txt", "data 2"}, {"game.cfg", "v2"}}, "", false,
            {ziptest::ZipEntry::folder("ro/", 0555)});
    const Answer a = runAsUser(user);
    EXPECT_EQ(a.get("run"), "SUCCESS") << a.get("alert");
    Tree game = readTree(gameFolder());
    game.erase("app_game_version.json");
    EXPECT_EQ(game, (Tree{{"ro/data.txt", "data 2"}, {"game.cfg", "v2"}}));
    EXPECT_EQ(modeOf(gameFolder() / "ro"), 0555u);
}

TEST_F(RunFaults, FolderThatCannotBeEmptiedStopsTheFullInstallWithAClearError) {
    std::string why;
    const std::string user = ordinaryUser(why);
    if (!why.empty()) GTEST_SKIP() << why;
    if (user.empty()) GTEST_SKIP() << "needs root to leave a folder the user cannot remove";
    publishVersionOne();
    ASSERT_EQ(runAsUser(user).get("run"), "SUCCESS");
    publish("app_game", "2", {{"game.cfg", "v2"}});
    chownTree(root, 65534, 65534);
    // Another user's folder inside the game folder: the player can neither remove nor change it.
    writeText(gameFolder() / "locked/file", "root's");
    chown((gameFolder() / "locked").c_str(), 0, 0);
    chown((gameFolder() / "locked/file").c_str(), 0, 0);

    const Answer a = runLauncher({}, user);
    EXPECT_EQ(a.get("run"), "FAIL_TO_REMOVE_DIRECTORY");
    EXPECT_EQ(a.get("alert").rfind("Error: Fatal error FAIL_TO_REMOVE_DIRECTORY", 0), 0u) << a.get("alert");
    EXPECT_EQ(a.count("appStart"), 0u);
    EXPECT_FALSE(fs::exists(gameFolder() / "game.cfg")) << "nothing may be unpacked over what is left";

    // Once the folder can go, the next run installs the package it already downloaded.
    fs::remove_all(gameFolder() / "locked");
    EXPECT_EQ(runLauncher({}, user).get("run"), "SUCCESS");
    EXPECT_EQ(fetched("/app_game/2/full.zip"), 1u);
    EXPECT_EQ(readText(gameFolder() / "game.cfg"), "v2");
}

TEST_F(RunFaults, PlayerDataThatCannotBeSetAsideStopsTheFullInstallBeforeAnythingIsDeleted) {
    publishVersionOne();
    ASSERT_EQ(runLauncher().get("run"), "SUCCESS");
    writeText(gameFolder() / "KX.Storage/save.dat", "progress");
    publish("app_game", "2", {{"game.cfg", "v2"}});
    // Something that is no folder where the backup folder belongs.
    writeText(tmpFolder() / "backup", "in the way");

    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "FAIL_TO_REPLACE_FILE");
    EXPECT_EQ(a.get("alert").rfind("Error: Fatal error FAIL_TO_REPLACE_FILE", 0), 0u) << a.get("alert");
    EXPECT_EQ(readText(gameFolder() / "KX.Storage/save.dat"), "progress");
    EXPECT_EQ(readText(gameFolder() / "game.cfg"), "v1");
    EXPECT_NE(readText(gameFolder() / "app_game_version.json").find("\"version\": \"1\""), std::string::npos);

    fs::remove(tmpFolder() / "backup");
    EXPECT_EQ(runLauncher().get("run"), "SUCCESS");
    EXPECT_EQ(readText(gameFolder() / "KX.Storage/save.dat"), "progress");
    EXPECT_EQ(readText(gameFolder() / "game.cfg"), "v2");
}

// A size that is no size makes its item invalid: a patch gives way to the full package, a
// full package leaves the installed game as it is.
TEST_F(RunFaults, SizesThatAreNoSizesMakeTheirItemInvalid) {
    publishVersionOne();
    ASSERT_EQ(runLauncher().get("run"), "SUCCESS");
    const char* const badSizes[] = {"-1", "9223372036854775808", "18446744073709551615", "1125899906842625", "12.5"};
    int version = 2;
    for (const char* size : badSizes) {
        SCOPED_TRACE(size);
        const std::string v = std::to_string(version++);
        const std::string previous = std::to_string(version - 2);
        publish("app_game", v, {{"game.cfg", "v" + v}}, previous);
        const fs::path out = root / "cdn/app_game" / v;
        std::string patch = item(out / "from.rtp", "rtp");
        patch.replace(patch.find("\"size\":") + 7, std::string::npos, std::string(size) + "}");
        server.on("/cdn/linux/app_game/update.json",
                  respond::status(200, R"({"update":{"name":"app_game","version":")" + v + R"(","path":"{{currentPath}}/)" +
                                           v + R"(","full":)" + item(out / "full.zip", "zip") + R"(,"from":{")" +
                                           previous + R"(":)" + patch + "}}}"));
        const Answer a = runLauncher();
        EXPECT_EQ(a.get("run"), "SUCCESS") << a.get("alert");
        EXPECT_EQ(fetched("/app_game/" + v + "/from.rtp"), 0u);
        EXPECT_EQ(readText(gameFolder() / "game.cfg"), "v" + v);
    }

    const std::string v = std::to_string(version);
    publish("app_game", v, {{"game.cfg", "v" + v}});
    server.on("/cdn/linux/app_game/update.json",
              respond::status(200, R"({"update":{"name":"app_game","version":")" + v + R"(","path":"{{currentPath}}/)" + v +
                                       R"(","full":{"file":"full.zip","type":"zip","size":-1}}})"));
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "INVALID_ITEM");
    EXPECT_EQ(fetched("/app_game/" + v + "/full.zip"), 0u);
    EXPECT_EQ(readText(gameFolder() / "game.cfg"), "v" + std::to_string(version - 1));
}

// What the main process decides around the run, with the answers the platform gives.
struct Decision {
    const char* name;
    std::function<void(RunFaults&)> setUp;
    std::vector<std::string> options;
    const char* init;        // the probe's "init" lines, joined by ","
    const char* run;         // the worker's result, or "<none>"
    const char* alert;       // the alert's beginning, or "" for none
    std::vector<std::string> exitRecords; // "launcher.exit=RESULT" records received
};

void PrintTo(const Decision& d, std::ostream* os) { *os << d.name; }

class RunDecision : public RunFaults, public ::testing::WithParamInterface<Decision> {};

TEST_P(RunDecision, endsWithTheRightAlertAndOneExitRecord) {
    const Decision& d = GetParam();
    withRum = true;
    server.on("/rum", respond::status(200, "{}"));
    setUrlConfig(server.baseURL() + "/cdn/");
    serveApi(true);
    publishVersionOne();
    if (d.setUp) d.setUp(*this);

    const Answer a = runLauncher(d.options);
    std::string inits;
    for (auto [it, end] = a.values.equal_range("init"); it != end; ++it) inits += (inits.empty() ? "" : ",") + it->second;
    EXPECT_EQ(inits, d.init);
    EXPECT_EQ(a.get("run"), d.run);
    if (*d.alert) {
        EXPECT_EQ(a.count("alert"), 1u);
        EXPECT_EQ(a.get("alert").rfind(d.alert, 0), 0u) << a.get("alert");
    } else {
        EXPECT_EQ(a.count("alert"), 0u) << a.get("alert");
    }
    std::vector<std::string> exits, starts;
    for (const auto& name : rumRecords()) {
        if (name.rfind("launcher.exit", 0) == 0) exits.push_back(name);
        if (name == "launcher.start") starts.push_back(name);
    }
    EXPECT_EQ(exits, d.exitRecords);
    EXPECT_EQ(starts.size(), std::string(d.init).rfind("0", 0) == 0 ? 1u : 0u);
}

void publishLauncherPatch(RunFaults& t) {
    t.publish("launcher", "2", {{"Contents/Resources/launcher_version.json", R"({"update":{"version":"2"}})"}}, "1");
}

INSTANTIATE_TEST_SUITE_P(
    MainProcess, RunDecision,
    ::testing::Values(
        Decision{"loaderThatCannotStart", nullptr, {"runApp=46"}, "0", "SUCCESS", "Error: Fatal error FAIL_TO_RUN_PROCESS|PID: ",
                 {"launcher.exit=FAIL_TO_RUN_PROCESS"}},
        Decision{"relaunchThatFails", publishLauncherPatch, {"runLauncher=47"}, "0", "NEED_RERUN",
                 "Error: Fatal error FAIL_TO_RUN_PROXYRUN|PID: ", {"launcher.exit=FAIL_TO_RUN_PROXYRUN"}},
        Decision{"restartThenCancel", publishLauncherPatch, {"cancel-after-result"}, "0", "NEED_RERUN", "",
                 {"launcher.exit=RESTART"}},
        Decision{"secondInit", nullptr, {"init-twice"}, "0,0", "SUCCESS", "", {"launcher.exit=SUCCESS"}},
        Decision{"invalidEnvironment",
                 [](RunFaults& t) { t.setConfig(R"({"config":{"brandId":"hov","clientId":"c1","environment":"mars"}})"); },
                 {}, "1", "<none>", "Error: Invalid environment", {}},
        Decision{"launcherConfigNotJson", [](RunFaults& t) { t.setConfig(R"({"config":{"brandId":)"); }, {}, "1", "<none>",
                 "Error: Fatal error FAIL_TO_PARSE_JSON", {}},
        Decision{"urlConfigNotJson",
                 [](RunFaults& t) { writeText(t.bundle / "Contents/Resources/url_config.json", "{\"urls\":"); }, {}, "1",
                 "<none>", "Error: Fatal error FAIL_TO_LOAD_URL_CONFIG", {}}),
    [](const auto& info) { return std::string(info.param.name); });
