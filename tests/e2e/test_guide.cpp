// The publishing guide (docs/publishing.md) as a publisher follows it: every shell block
// run in order in a clean folder, with the example hosts pointed at nginx over TLS on
// loopback and the rclone remote at the folder nginx serves; it must end with the game
// installed and then patched by a real launcher.
#include "E2EFixture.h"

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace e2e {
namespace {

// The ```sh blocks of a Markdown text, in order.
std::vector<std::string> shellBlocks(const std::string& markdown) {
    std::vector<std::string> blocks;
    std::istringstream in(markdown);
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```sh") {
            inside = true;
            block.clear();
        } else if (inside && line == "```") {
            inside = false;
            blocks.push_back(block);
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

class Guide : public E2ETest {};

TEST_F(Guide, everyCommandOfThePublishingGuideEndsInAnInstalledGame) {
    const std::vector<std::string> blocks = shellBlocks(readFile(HOV_SOURCE_DIR "/docs/publishing.md"));
    ASSERT_GE(blocks.size(), 10u);
    startServer();

    // What the guide expects in its working folder.
    fs::copy(root + "game-1", root + "my-game", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(HOV_SAMPLE_LOADER, root + "my-loader");
    fs::create_directories(root + "build");
    fs::create_directory_symlink(HOV_APP_DIR, root + "build/HOV.launcher.app");
    // The guide's rclone remote "cdn" is the folder nginx serves at /cdn/.
    writeFile(root + "rclone.conf", "[cdn]\ntype = alias\nremote = " + cdn + "\n");

    std::string script = "set -euo pipefail\ncd '" + root + "'\n";
    script += "export PATH='" + fs::path(HOV_PUBLISH_EXE).parent_path().string() + "':\"$PATH\"\n";
    script += "export HOME='" + home + "' HOV_LAUNCHER_UI=terminal CURL_CA_BUNDLE='" + s_caDir + "/ca.pem'\n";
    script += "export HOV_LOADER_REPORT='" + root + "loader-report.txt' RCLONE_CONFIG='" + root + "rclone.conf'\n";
    script += "export HOV_SIGN_PASSWORD='guide password'\n";
    script += "unset XDG_DATA_HOME DISPLAY WAYLAND_DISPLAY SSL_CERT_FILE QB_RUM_CONFIG_JSON CF_LAUNCH_FROM_LOADER\n";
    for (size_t i = 0; i < blocks.size(); ++i) script += "echo '--- block " + std::to_string(i + 1) + "'\n" + blocks[i];
    replaceAll(script, "https://api.example.com", base + "/api");
    replaceAll(script, "https://cdn.example.com/", base + "/cdn/");
    replaceAll(script, "https://telemetry.example.com/rum", base + "/rum");
    replaceAll(script, "https://mirror.example.net/", "https://127.0.0.1:" + std::to_string(closedPort()) + "/");
    ASSERT_EQ(std::string::npos, script.find("example.")) << "every host of the guide must be replaced";
    writeFile(root + "guide.sh", script);

    const int status = shell("timeout 300 bash '" + root + "guide.sh' >'" + root + "guide.log' 2>&1");
    const std::string log = readFile(root + "guide.log");
    ASSERT_EQ(0, status) << log;

    // The game as version 2 left it, installed by the first run and patched by the second.
    const std::string game = home + "/.local/share/MyGame/";
    EXPECT_EQ("game 1\n", readFile(game + "readme.txt"));
    EXPECT_EQ("new level\n", readFile(game + "level2.txt"));
    EXPECT_EQ(sha256Hex(root + "my-game/data/big.dat"), sha256Hex(game + "data/big.dat"));
    EXPECT_NE(std::string::npos, nginx->log().find("/cdn/my-game/linux/app_game/2/app_game-1-to-2.rtp")) << nginx->log();
    const std::string report = waitForLoaderReport();
    EXPECT_NE(std::string::npos, report.find("brand=\"MYGAME\"")) << report;
    // The state stayed out of what is served.
    EXPECT_TRUE(fs::is_directory(root + "site.state/linux/app_game/trees/2"));
    EXPECT_FALSE(fs::exists(cdn + "/my-game/.publish"));
    EXPECT_FALSE(fs::exists(cdn + "/my-game.state"));
}

} // namespace
} // namespace e2e
