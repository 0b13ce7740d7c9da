// Signed releases and launcher packages that must not break an installed launcher, as a
// player meets them: the built launcher against nginx, documents signed by hov-publish or
// by the minisign command, keys made with minisign -G.
#include "E2EFixture.h"

#include <filesystem>
#include <functional>
#include <regex>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

class Signed : public E2ETest {
protected:
    std::string keyA, keyB;  // path without ".pub" / ".key"

    void SetUp() override {
        E2ETest::SetUp();
        if (shell("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "the minisign command is not installed";
        keyA = makeKey("key-a");
        keyB = makeKey("key-b");
    }

    std::string makeKey(const std::string& name) {
        const std::string base = root + name;
        EXPECT_EQ(0, shell("minisign -G -W -p '" + base + ".pub' -s '" + base + ".key' >/dev/null 2>&1"));
        return base;
    }

    static void minisignSign(const std::string& file, const std::string& key) {
        ASSERT_EQ(0, shell("minisign -S -W -s '" + key + ".key' -m '" + file + "' >/dev/null 2>&1"));
    }

    // A release signed with `key` ("" : unsigned), made for the launcher's game and environment.
    void signedRelease(const std::string& component, const std::string& version, const std::string& tree,
                       const std::string& key) {
        release(component, version, tree,
                key.empty() ? std::vector<std::string>{}
                            : std::vector<std::string>{"--sign-key", key + ".key", "--game", "path9", "--environment", "uat"});
    }

    static std::vector<std::string> keyArgs(const std::vector<std::string>& keys) {
        std::vector<std::string> args;
        for (const auto& k : keys) args.insert(args.end(), {"--keys", k + ".pub"});
        return args;
    }

    // Serves launcher 1.0.0 trusting `keys`, loader 1 and game 1, signed with the first key
    // (all unsigned without keys); installs the launcher in the home.
    void publishAndInstall(const std::vector<std::string>& keys) {
        startServer();
        fs::create_directories(root + "bundles/new");
        const std::string signer = keys.empty() ? "" : keys.front();
        bundleLauncher(root + "bundles/HOV.launcher.app", "1.0.0", keyArgs(keys));
        signedRelease("launcher", "1.0.0", root + "bundles/HOV.launcher.app", signer);
        signedRelease("app_loader", "1", root + "loader-1", signer);
        signedRelease("app_game", "1", root + "game-1", signer);
        installLauncher();
    }

    void useMirrors(const std::vector<std::string>& mirrors) { writeFile(root + "api/url_config.json", url_config(mirrors)); }
    std::string goodMirror() const { return base + "/cdn/"; }
    // A second mirror: a folder inside the CDN folder, filled by the case.
    std::string badMirror() const { return base + "/cdn/bad/"; }

    std::string gameFolder() const { return home + "/.local/share/path9/"; }
    std::string gameText() const { return readFile(gameFolder() + "readme.txt"); }

    LauncherRun runExpectingLoader() {
        fs::remove(root + "loader-report.txt");
        const LauncherRun run = runLauncher();
        EXPECT_EQ(0, run.status) << run.output;
        EXPECT_NE("", waitForLoaderReport(30000)) << "the loader did not start\n" << run.output;
        return run;
    }

    // Every file of the folder with its SHA-256 and mode, for "nothing changed" checks.
    // The lock file is left out of the content: it holds the id of the last launcher that ran.
    std::string treeDigest(const std::string& dir) {
        const std::string out = root + "digest.txt";
        shell("cd '" + dir + "' && find . -exec stat -c '%n %a %F' {} + | sort > '" + out +
              "' && find . -type f ! -path ./storage/.lock -exec sha256sum {} + | sort >> '" + out + "'");
        return readFile(out);
    }

    size_t count(const std::string& text, const std::string& what) const {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(Signed, signedFirstInstallAndPatchUpdate) {
    publishAndInstall({keyA});
    runExpectingLoader();
    EXPECT_EQ("game 1\n", gameText());
    const std::string log = nginx->log();
    for (const char* c : {"launcher", "app_loader", "app_game"})
        EXPECT_NE(std::string::npos, log.find(std::string("/cdn/linux/") + c + "/update.json.minisig 200")) << c << "\n" << log;
    // The accepted serials are remembered in the launcher storage.
    const std::string serials = readFile(installedApp + "/storage/release_serials.json");
    EXPECT_NE(std::string::npos, serials.find("\"app_game\"")) << serials;

    signedRelease("app_game", "2", root + "game-2", keyA);
    runExpectingLoader();
    EXPECT_EQ("game 2\n", gameText());
    EXPECT_EQ(readFile(root + "game-2/data/big.dat"), readFile(gameFolder() + "data/big.dat"));
    const auto files = fileRequests();
    ASSERT_FALSE(files.empty());
    EXPECT_NE(std::string::npos, files.back().find("app_game-1-to-2.rtp 200")) << files.back();

    // Signed by the minisign command instead, in its legacy format: believed all the same.
    const std::string doc = cdn + "/linux/app_game/update.json";
    ASSERT_EQ(0, shell("minisign -S -l -W -s '" + keyA + ".key' -m '" + doc + "' >/dev/null 2>&1"));
    const size_t signatures = count(nginx->log(), "app_game/update.json.minisig 200");
    runExpectingLoader();
    EXPECT_EQ(signatures + 1, count(nginx->log(), "app_game/update.json.minisig 200"));
}

TEST_F(Signed, untrustedDocumentsAreRefusedWithTheirCauseAndTheNextMirrorServes) {
    publishAndInstall({keyA});
    runExpectingLoader();
    signedRelease("app_game", "2", root + "game-2", keyA);
    const std::string good = cdn + "/linux/app_game/update.json";
    const std::string text = readFile(good);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\"serial\": (\\d+)"))) << text;
    const std::string serial = m[1];
    const std::string lower = std::to_string(std::stoll(serial) - 1000000);

    const std::string doc = cdn + "/bad/linux/app_game/update.json";
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string t = readFile(doc);
        t.replace(t.find(from), from.size(), to);
        writeFile(doc, t);
    };
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* code;
        const char* cause;
    } cases[] = {
        {"tampered document", [&] { edit("\"version\": \"2\"", "\"version\": \"9\""); }, "INVALID_SIGNATURE",
         "does not match its signature"},
        {"signature by another key", [&] { minisignSign(doc, keyB); }, "INVALID_SIGNATURE", "which is not trusted"},
        {"missing signature", [&] { fs::remove(doc + ".minisig"); }, "INVALID_SIGNATURE", "no signature at"},
        {"lower serial (signed by the trusted key with minisign -S)",
         [&] {
             edit("\"serial\": " + serial, "\"serial\": " + lower);
             minisignSign(doc, keyA);
         },
         "INVALID_SERIAL", "a rollback"},
        {"expired document (signed by the trusted key with minisign -S)",
         [&] {
             edit("\"serial\": " + serial, "\"serial\": " + serial + ", \"expires\": \"2001-01-01T00:00:00Z\"");
             minisignSign(doc, keyA);
         },
         "EXPIRED_DOCUMENT", "expired at 2001-01-01T00:00:00Z"},
        // Made for another game, with a newer serial: refused before its serial counts,
        // so the rightful document is still believed afterwards.
        {"another game's document, newer (signed by the trusted key)",
         [&] {
             edit("\"game\": \"path9\"", "\"game\": \"other\"");
             edit("\"serial\": " + serial, "\"serial\": " + std::to_string(std::stoll(serial) + 1000000));
             minisignSign(doc, keyA);
         },
         "FOREIGN_DOCUMENT", "made for game \"other\" (uat), this launcher is game \"path9\" (uat)"},
        {"another environment's document (signed by the trusted key)",
         [&] {
             edit("\"environment\": \"uat\"", "\"environment\": \"live\"");
             minisignSign(doc, keyA);
         },
         "FOREIGN_DOCUMENT", "made for game \"path9\" (live)"},
        {"a document naming no game, after bound ones (signed by the trusted key)",
         [&] {
             edit("\"game\": \"path9\",", "");
             edit("\"environment\": \"uat\",", "");
             minisignSign(doc, keyA);
         },
         "FOREIGN_DOCUMENT", "names no game and environment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cdn + "/bad");
        fs::create_directories(cdn + "/bad");
        fs::copy(cdn + "/linux", cdn + "/bad/linux", fs::copy_options::recursive);
        c.spoil();
        const std::string before = treeDigest(gameFolder());

        // Only the spoiled mirror: the run fails naming the cause; the game is untouched.
        useMirrors({badMirror()});
        fs::remove(root + "loader-report.txt");
        const LauncherRun refused = runLauncher();
        EXPECT_EQ("", waitForLoaderReport(500)) << "the game started after a refused document";
        EXPECT_NE(std::string::npos, refused.output.find(std::string("Fatal error ") + c.code)) << refused.output;
        EXPECT_NE(std::string::npos, refused.output.find(c.cause)) << refused.output;
        EXPECT_NE(std::string::npos, refused.output.find("app_game update document was refused")) << refused.output;
        EXPECT_EQ(before, treeDigest(gameFolder()));

        // The spoiled mirror first, a good one after it: the good one serves the update.
        useMirrors({badMirror(), goodMirror()});
        runExpectingLoader();
        EXPECT_EQ("game 2\n", gameText());
    }
    const std::string rum = nginx->log("rum.log");
    EXPECT_NE(std::string::npos, rum.find("loadRemote.untrusted")) << rum.substr(0, 2000);
    EXPECT_NE(std::string::npos, rum.find("INVALID_SERIAL")) << rum.substr(0, 2000);
}

TEST_F(Signed, keyRotationThroughALauncherUpdate) {
    publishAndInstall({keyA});
    runExpectingLoader();
    // The new launcher trusts both keys; its release is still signed with the old one.
    bundleLauncher(root + "bundles/new/HOV.launcher.app", "1.0.1", keyArgs({keyA, keyB}));
    signedRelease("launcher", "1.0.1", root + "bundles/new/HOV.launcher.app", keyA);
    runExpectingLoader();
    EXPECT_NE(std::string::npos, readFile(installedApp + "/Contents/Resources/launcher_version.json").find("1.0.1"));
    const std::string keys = readFile(installedApp + "/Contents/Resources/release_keys.pub");
    EXPECT_NE(std::string::npos, keys.find(readFile(keyB + ".pub").substr(readFile(keyB + ".pub").find('\n') + 1)))
        << keys;

    // Releases signed with the new key are believed from now on.
    signedRelease("app_game", "2", root + "game-2", keyB);
    runExpectingLoader();
    EXPECT_EQ("game 2\n", gameText());
}

TEST_F(Signed, brokenLauncherPackagesLeaveTheInstalledLauncherWholeAndWorking) {
    publishAndInstall({});
    runExpectingLoader();
    const std::string goodDoc = readFile(cdn + "/linux/launcher/update.json");
    bundleLauncher(root + "bundles/new/HOV.launcher.app", "1.0.1");
    // What hov-publish release refuses to publish, made by hand: the folder above the
    // application, and an application whose executable cannot load its library.
    fs::create_directories(root + "broken/above");
    fs::copy(root + "bundles/new/HOV.launcher.app", root + "broken/above/HOV.launcher.app", fs::copy_options::recursive);
    fs::copy(root + "bundles/new/HOV.launcher.app", root + "broken/nolib", fs::copy_options::recursive);
    fs::remove(root + "broken/nolib/Contents/MacOS/libexpapply.so");

    struct Case {
        const char* name;
        std::string tree;
        const char* cause;
    } cases[] = {
        {"a package without Contents/", root + "broken/above", "the package has no top-level Contents folder"},
        {"an executable that cannot run", root + "broken/nolib", "--self-check ended with status 127"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string version = "1.0.1-broken" + std::to_string(++n);
        const std::string zip = cdn + "/linux/launcher/" + version + "/launcher.zip";
        fs::create_directories(fs::path(zip).parent_path());
        ASSERT_EQ(0, shell(std::string(HOV_PUBLISH_EXE) + " package --quiet '" + c.tree + "' '" + zip + "'"));
        writeFile(cdn + "/linux/launcher/update.json",
                  R"({"update": {"name": "launcher", "version": ")" + version + R"(", "path": "{{currentPath}}/{{version}}",
                      "full": {"file": "launcher.zip", "type": "zip", "size": )" +
                      std::to_string(fs::file_size(zip)) + R"(, "checksum": "sha256:)" + sha256Hex(zip) + "\"}}}\n");
        const std::string before = treeDigest(installedApp);

        fs::remove(root + "loader-report.txt");
        const LauncherRun refused = runLauncher();
        EXPECT_EQ("", waitForLoaderReport(500)) << "the game started after a refused launcher";
        EXPECT_NE(std::string::npos, refused.output.find("Fatal error INVALID_LAUNCHER_BUNDLE")) << refused.output;
        EXPECT_NE(std::string::npos, refused.output.find(c.cause)) << refused.output;
        EXPECT_EQ(before, treeDigest(installedApp)) << "the installed launcher changed";
        EXPECT_FALSE(fs::exists(home + "/.local/share/.qbtmp/path9/replace.launcher.tmp"));

        // Still whole and working: with the package withdrawn it runs to the game as before.
        writeFile(cdn + "/linux/launcher/update.json", goodDoc);
        runExpectingLoader();
    }
    EXPECT_NE(std::string::npos, nginx->log("rum.log").find("update.launcher_refused"));

    // The next good release installs normally.
    release("launcher", "1.0.1", root + "bundles/new/HOV.launcher.app");
    runExpectingLoader();
    EXPECT_NE(std::string::npos, readFile(installedApp + "/Contents/Resources/launcher_version.json").find("1.0.1"));
}

} // namespace
