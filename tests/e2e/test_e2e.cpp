// The launcher as a player meets it, against nginx as the CDN.
#include "E2EFixture.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <sstream>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

class Launch : public E2ETest {
protected:
    // Serves launcher 1.0.0, loader 1 and game 1; installs launcher 1.0.0 in the home.
    void publishAndInstall(const std::vector<std::string>& mirrorsFirst = {}, const std::string& rate = "0",
                           const std::string& game = "game-1") {
        startServer(mirrorsFirst, rate);
        publishVersionOneAndInstall(game);
    }

    std::string gameFolder() const { return home + "/.local/share/path9/"; }

    void expectGame(const std::string& version) {
        for (const char* rel : {"readme.txt", "data/big.dat", "bin/start.sh"})
            EXPECT_EQ(readFile(root + "game-" + version + "/" + rel), readFile(gameFolder() + rel)) << rel;
        EXPECT_EQ("bin/start.sh", fs::read_symlink(gameFolder() + "start").string());
    }

    std::string gameStaging() const { return home + "/.local/share/path9.streaming"; }

    // The installed game is the published tree: every file byte for byte with its mode, every
    // link with its target (or, with `links` unset, its target's bytes), and nothing more than
    // the version record.
    void expectPublishedTree(const std::string& published, bool links = true) {
        for (const auto& item : fs::recursive_directory_iterator(published)) {
            const std::string rel = item.path().lexically_relative(published).string();
            const fs::path got = gameFolder() + rel;
            const fs::file_status want = links ? fs::symlink_status(item.path()) : fs::status(item.path());
            const fs::file_status have = fs::symlink_status(got);
            ASSERT_EQ(want.type(), have.type()) << rel;
            if (fs::is_symlink(want)) {
                EXPECT_EQ(fs::read_symlink(item.path()), fs::read_symlink(got)) << rel;
            }
            if (!fs::is_regular_file(want)) continue;
            EXPECT_EQ(readFile(item.path().string()), readFile(got.string())) << rel;
            EXPECT_EQ(want.permissions(), have.permissions()) << rel;
        }
        for (const auto& item : fs::recursive_directory_iterator(gameFolder())) {
            const std::string rel = item.path().lexically_relative(gameFolder()).string();
            EXPECT_TRUE(rel == "app_game_version.json" || fs::exists(fs::symlink_status(published + "/" + rel)))
                << rel << " is not in the published tree";
        }
    }

    void runAndExpectLoader() {
        fs::remove(root + "loader-report.txt");
        const LauncherRun run = runLauncher();
        EXPECT_EQ(0, run.status) << run.output;
        EXPECT_NE("", waitForLoaderReport()) << "the loader did not start\n" << run.output;
    }
};

TEST_F(Launch, freshInstallThenUpToDateRunStartsTheLoaderWithItsIdentity) {
    publishAndInstall();
    runAndExpectLoader();
    expectGame("1");
    const auto files = fileRequests();
    ASSERT_EQ(2u, files.size()) << nginx->log();
    EXPECT_NE(std::string::npos, files[0].find("/app_loader/1/app_loader-1.zip 200")) << files[0];
    EXPECT_NE(std::string::npos, files[1].find("/app_game/1/app_game-1.zip 200")) << files[1];

    // The eight identity arguments, in order, and the QB_ENV_ variables.
    const std::string report = waitForLoaderReport();
    std::istringstream lines(report);
    std::vector<std::string> args, vars;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
        if (line.rfind("env ", 0) == 0) vars.push_back(line.substr(4));
    }
    EXPECT_EQ((std::vector<std::string>{"env=\"uat\"", "brand=\"E2E\"", "clientId=\"client7\"", "lang=\"fr\"",
                                        "tags=\"two words\"", "siteId=\"site3\"", "pathId=\"path9\"",
                                        "arch=\"x86_64\""}),
              args);
    for (const char* v : {"QB_ENV_env=uat", "QB_ENV_brand=E2E", "QB_ENV_clientId=client7", "QB_ENV_lang=fr",
                          "QB_ENV_tags=two words", "QB_ENV_siteId=site3", "QB_ENV_pathId=path9", "QB_ENV_arch=x86_64"})
        EXPECT_NE(vars.end(), std::find(vars.begin(), vars.end(), v)) << v << "\n" << report;

    // Telemetry: JSON arrays with the API key, from start to exit.
    const std::string rum = nginx->log("rum.log");
    EXPECT_NE(std::string::npos, rum.find("{\"key\":\"e2e-key\",\"body\":\"[")) << rum;
    EXPECT_NE(std::string::npos, rum.find("launcher.start")) << rum;
    EXPECT_NE(std::string::npos, rum.find("launcher.exit")) << rum;

    // Up to date: no package or patch is fetched and the loader starts at once.
    runAndExpectLoader();
    EXPECT_EQ(2u, fileRequests().size()) << nginx->log();
}

TEST_F(Launch, patchUpdateWithTheLogSwitchOn) {
    publishAndInstall();
    writeFile(home + "/.local/share/.hov/.storage", "{\"logVerbose\": true}");
    runAndExpectLoader();
    release("app_game", "2", root + "game-2");
    runAndExpectLoader();
    expectGame("2");
    EXPECT_EQ("new in 2\n", readFile(gameFolder() + "data/new.dat"));
    const auto files = fileRequests();
    ASSERT_EQ(3u, files.size()) << nginx->log();
    EXPECT_NE(std::string::npos, files[2].find("/app_game/2/app_game-1-to-2.rtp 200")) << files[2];

    const std::string log = readFile(installedApp + "/storage/Output.launcher.log");
    EXPECT_NE(std::string::npos, log.find("] ")) << "the run's lines reach the log file";
    EXPECT_NE(std::string::npos, log.find("app_game-1-to-2.rtp")) << log.substr(0, 2000);
}

TEST_F(Launch, corruptPatchFallsBackToTheFullPackage) {
    publishAndInstall();
    runAndExpectLoader();
    release("app_game", "2", root + "game-2");
    // Damaged at the source: the document's size and checksum describe the damaged file,
    // so only the patch library can notice.
    const std::string patch = cdn + "/linux/app_game/2/app_game-1-to-2.rtp";
    const std::string oldSum = sha256Hex(patch);
    std::string bytes = readFile(patch);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16 && i < bytes.size(); ++i) bytes[i] = ~bytes[i];
    writeFile(patch, bytes);
    const std::string docPath = cdn + "/linux/app_game/update.json";
    std::string doc = readFile(docPath);
    doc.replace(doc.find(oldSum), oldSum.size(), sha256Hex(patch));
    writeFile(docPath, doc);

    runAndExpectLoader();
    expectGame("2");
    const auto files = fileRequests();
    ASSERT_EQ(4u, files.size()) << nginx->log();
    EXPECT_NE(std::string::npos, files[2].find("app_game-1-to-2.rtp 200")) << files[2];
    EXPECT_NE(std::string::npos, files[3].find("app_game-2.zip 200")) << files[3];
}

TEST_F(Launch, firstMirrorRefusesAndTheSecondServes) {
    publishAndInstall({"https://127.0.0.1:" + std::to_string(closedPort()) + "/cdn/"});
    runAndExpectLoader();
    expectGame("1");
    EXPECT_EQ(2u, fileRequests().size()) << nginx->log();
}

TEST_F(Launch, killedInTheMiddleOfADownloadResumesWithoutFetchingBytesAgain) {
    // 8 MiB that do not compress, served at 2 MiB/s.
    std::string big;
    for (unsigned seed = 1; big.size() < (8u << 20); ++seed) big += readFile(root + "game-1/data/big.dat") + char(seed);
    big.resize(8u << 20);
    writeFile(root + "game-big/data/huge.dat", big);
    publishAndInstall({}, "2m", "game-big");
    const std::string part = home + "/.local/share/.qbtmp/path9/app_game-1.zip.part";

    const pid_t pid = startLauncher();
    for (int i = 0; i < 1000 && !(fs::exists(part) && fs::file_size(part) > (2u << 20)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(part)) << "the download never started";
    ::kill(pid, SIGKILL);
    waitLauncher(pid, 10);
    const uintmax_t kept = fs::file_size(part);
    ASSERT_GT(kept, 0u);
    // The first install was being unpacked beside the game's folder, not into it.
    EXPECT_TRUE(fs::exists(gameStaging()));
    EXPECT_FALSE(fs::exists(gameFolder() + "data/huge.dat"));

    runAndExpectLoader();
    EXPECT_EQ(big, readFile(gameFolder() + "data/huge.dat"));
    EXPECT_FALSE(fs::exists(gameStaging()));
    const auto files = fileRequests();
    ASSERT_GE(files.size(), 3u) << nginx->log();
    const std::string& resumed = files.back();
    EXPECT_NE(std::string::npos, resumed.find("app_game-1.zip 206")) << resumed;
    // "bytes=N-" with N at least what the killed run had on disk.
    const size_t at = resumed.find("\"bytes=");
    ASSERT_NE(std::string::npos, at) << resumed;
    EXPECT_GE(std::stoull(resumed.substr(at + 7)), kept) << resumed;
    const uintmax_t package = fs::file_size(cdn + "/linux/app_game/1/app_game-1.zip");
    std::istringstream fields(resumed);
    std::string method, uri, status;
    uintmax_t sent = 0;
    fields >> method >> uri >> status >> sent;
    EXPECT_LE(sent, package - kept) << resumed;
}

TEST_F(Launch, selfUpdateRelaunchesTheNewLauncherWhichUpdatesTheRest) {
    publishAndInstall();
    writeFile(home + "/.local/share/.hov/.storage", "{\"logVerbose\": true}");
    fs::create_directories(root + "bundles/new");
    bundleLauncher(root + "bundles/new/HOV.launcher.app", "1.0.1");
    release("launcher", "1.0.1", root + "bundles/new/HOV.launcher.app");

    fs::remove(root + "loader-report.txt");
    const LauncherRun run = runLauncher();
    EXPECT_EQ(0, run.status) << run.output;
    // In a terminal the new launcher takes over the same process; its loader's report is
    // the sign it ran.
    EXPECT_NE("", waitForLoaderReport(30000)) << run.output;
    EXPECT_NE(std::string::npos, readFile(installedApp + "/Contents/Resources/launcher_version.json").find("1.0.1"));
    const auto files = fileRequests();
    ASSERT_EQ(3u, files.size()) << nginx->log();
    EXPECT_NE(std::string::npos, files[0].find("/launcher/1.0.1/launcher-")) << files[0];
    EXPECT_NE(std::string::npos, files[1].find("app_loader-1.zip 200")) << files[1];
    EXPECT_NE(std::string::npos, files[2].find("app_game-1.zip 200")) << files[2];
    const std::string log = readFile(installedApp + "/storage/Output.launcher.log");
    EXPECT_NE(std::string::npos, log.find("[_runLauncher] in place: " + installedApp + "/Contents/MacOS/HOV.launcher rerun"))
        << log.substr(0, 3000);
}

} // namespace

namespace {

// A first install is unpacked while the package arrives: whatever tool made the package, the
// game ends as the published tree, and the staging folder is gone. Packages whose local headers
// do not give the sizes are unpacked from the file afterwards, as before.
TEST_F(Launch, firstInstallOfEveryKindOfPackageEndsAsThePublishedTree) {
    publishAndInstall();
    writeFile(home + "/.local/share/.hov/.storage", "{\"logVerbose\": true}");
    const std::string package = cdn + "/linux/app_game/1/app_game-1.zip";
    const std::string docPath = cdn + "/linux/app_game/update.json";
    const std::string log = installedApp + "/storage/Output.launcher.log";
    const std::string streamed = "The package was unpacked while it arrived";
    struct Kind {
        const char* what;
        const char* command; // run in the published tree; "" keeps hov-publish's package
        std::string says;    // what the log tells of the stream
        bool links = true;   // links stored as links
        bool localNameDiffers = false; // the local header of readme.txt names another file
    };
    const std::vector<Kind> kinds = {
        {"hov-publish release", "", streamed},
        {"zip -r -y", "zip -q -r -y OUT .", streamed},
        {"zip -0 -r -y (stored)", "zip -q -0 -r -y OUT .", streamed},
        // Info-ZIP writes no link with data descriptors: it stores the target's bytes.
        {"zip -fd (data descriptors)", "zip -q -fd -r OUT .", "an entry with a data descriptor", false},
        {"zip into a pipe (data descriptors)", "zip -q -r - . | cat > OUT", "an entry with a data descriptor", false},
        {"a local header naming another file", "zip -q -r -y OUT .", "a local header differs from the central directory",
         true, true},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        if (*kind.command) {
            const std::string oldSum = sha256Hex(package);
            const std::string oldSize = std::to_string(fs::file_size(package));
            fs::remove(package);
            std::string command = kind.command;
            command.replace(command.find("OUT"), 3, "'" + package + "'");
            ASSERT_EQ(0, std::system(("cd '" + root + "game-1' && " + command).c_str())) << command;
            if (kind.localNameDiffers) {
                std::string bytes = readFile(package);
                bytes[bytes.find("readme.txt") + 6] = 'X'; // the first is the local header's
                writeFile(package, bytes);
            }
            std::string doc = readFile(docPath);
            doc.replace(doc.find(oldSum), oldSum.size(), sha256Hex(package));
            const size_t size = doc.find(oldSize, doc.find("\"size\""));
            ASSERT_NE(std::string::npos, size) << doc;
            doc.replace(size, oldSize.size(), std::to_string(fs::file_size(package)));
            writeFile(docPath, doc);
        }
        fs::remove_all(gameFolder());
        const size_t logBefore = fs::exists(log) ? fs::file_size(log) : 0;

        runAndExpectLoader();
        expectPublishedTree(root + "game-1", kind.links);
        EXPECT_FALSE(fs::exists(gameStaging()));
        const std::string said = readFile(log).substr(logBefore);
        EXPECT_NE(std::string::npos, said.find(kind.says)) << said.substr(0, 4000);
        if (kind.says != streamed) {
            EXPECT_EQ(std::string::npos, said.find(streamed)) << said.substr(0, 4000);
        }
    }
}

// Bytes damaged after the last entry: the stream stages everything, the checksum does not
// match, and not one of the package's files reaches the game's folder.
TEST_F(Launch, damagedPackageLeavesNoneOfItsFilesAndNoStaging) {
    publishAndInstall();
    const std::string package = cdn + "/linux/app_game/1/app_game-1.zip";
    std::string bytes = readFile(package);
    bytes[bytes.size() - 30] = static_cast<char>(~bytes[bytes.size() - 30]);
    writeFile(package, bytes);

    const LauncherRun run = runLauncher();
    EXPECT_NE(0, run.status) << run.output;
    for (const char* rel : {"readme.txt", "data/big.dat", "bin/start.sh", "start"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gameFolder() + rel))) << rel;
    EXPECT_FALSE(fs::exists(gameStaging()));
}

} // namespace
