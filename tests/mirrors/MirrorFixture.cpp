/*
 * Prepares the mirrors for a launcher run and compares the result with what was published.
 * publishAndInstall comes first: it starts nginx, writes the mirror list and publishes the files
 * that serveTree reads. Between runs a test may call setMirrors or serveTree again to change what
 * the next run meets.
 */
#include "MirrorFixture.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace e2e;

namespace mirrors {

void MirrorTest::setMirrors(const std::vector<std::string>& mirrors, const std::string& rum) {
    std::string config = url_config(mirrors);
    if (!rum.empty()) {
        // The configuration must contain this quoted URL exactly, since replace throws when find
        // returns npos.
        const std::string ours = "\"" + base + "/rum\"";
        config.replace(config.find(ours), ours.size(), "\"" + rum + "\"");
    }
    writeFile(root + "api/url_config.json", config);
}

void MirrorTest::publishAndInstall(const std::vector<std::string>& mirrorsFirst, bool withNginx, const std::string& rum) {
    startServer();
    std::vector<std::string> mirrors = mirrorsFirst;
    if (withNginx) mirrors.push_back(base + "/cdn/");
    setMirrors(mirrors, rum);
    publishVersionOneAndInstall();
    // The launcher's log, for a case kept for inspection.
    writeFile(home + "/.local/share/.hov/.storage", "{\"logVerbose\": true}");
}

void MirrorTest::serveTree(hovtest::TestServer& server, const std::string& item,
                           const std::function<hovtest::Handler(const std::string&)>& fault) {
    for (const auto& entry : fs::recursive_directory_iterator(cdn)) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = entry.path().lexically_relative(cdn).generic_string();
        const std::string bytes = readFile(entry.path().string());
        // An empty `item` matches no file, so everything is served correctly. The bytes are read
        // now; files published later need another call.
        server.on("/cdn/" + rel, rel == item && fault ? fault(bytes) : hovtest::respond::ranged(bytes));
    }
}

LauncherRun MirrorTest::runLauncherFresh(int timeoutSeconds) {
    // Removes the last run's report, so one found afterwards comes from this run.
    fs::remove(root + "loader-report.txt");
    return runLauncher(timeoutSeconds);
}

void MirrorTest::expectInstalled(const std::string& gameVersion) {
    EXPECT_EQ("", treeDifference(root + "game-" + gameVersion, gameFolder(), {"app_game_version.json"}));
    EXPECT_EQ("", treeDifference(root + "loader-1", loaderFolder()));
    EXPECT_NE(std::string::npos, readFile(gameFolder() + "app_game_version.json").find("\"version\": \"" + gameVersion + "\""))
        << readFile(gameFolder() + "app_game_version.json");
}

} // namespace mirrors
