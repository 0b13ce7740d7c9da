// hov-publish as a whole: --version, --opt=value, where release keeps its state, the
// version strings bundle writes.
#include "PublishFixture.h"

#include <filesystem>

using namespace publishtest;
namespace fs = std::filesystem;

namespace {

TEST(PublishTool, saysItsVersion) {
    const RunResult r = runPublish({"--version"});
    EXPECT_EQ(0, r.status) << r.output;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(0u, r.output.rfind("hov-publish ", 0)) << r.output;
    EXPECT_NE(r.output.find('.'), std::string::npos) << r.output;
}

// Adds a one-file game and an empty CDN folder to the scratch root, enough for a first release.
class Options : public PublishTest {
protected:
    void SetUp() override {
        PublishTest::SetUp();
        writeFile(path("game/data.txt"), "data");
        makeDir(path("cdn"));
    }
};

TEST_F(Options, releaseKeepsItsStateBesideTheCdnAndRefusesItInside) {
    // --opt=value and --opt value mixed.
    RunResult r = runPublish({"release", "--component=app_game", "--version", "1", "--dir=" + path("game"),
                              "--cdn", path("cdn"), "--quiet"});
    ASSERT_EQ(0, r.status) << r.output;
    // Without --state the folder is the CDN path with ".state" added, here cdn.state, and the
    // released tree is kept below platform, component and version.
    EXPECT_TRUE(fs::is_directory(path("cdn.state/linux/app_game/trees/1")));
    for (const auto& item : fs::recursive_directory_iterator(path("cdn")))
        EXPECT_EQ(std::string::npos, item.path().string().find("trees")) << item.path();

    // A state inside the CDN folder, however it is spelled, is refused before anything is written.
    makeDir(path("cdn/sub"));
    // The relative target is resolved from the link's own folder, so alias/x really means
    // cdn/sub/x although its text does not mention the CDN folder.
    makeLink(path("alias"), "cdn/sub");
    // Covers a folder below the CDN, the CDN itself, a path through "..", one through a link and a
    // relative one. A plain comparison of text prefixes would miss the last two.
    for (const std::string& state : {path("cdn/.publish"), path("cdn"), path("cdn/sub/../x"), path("alias/x"),
                                    std::string("cdn/state")}) {
        SCOPED_TRACE(state);
        // Changes the game, so that version 2 would have something new to publish if the state
        // were accepted.
        writeFile(path("game/data.txt"), "data 2");
        // Taken before the attempt and compared after it: a refused release must leave the
        // published update.json as it was.
        const std::string before = readFile(path("cdn/linux/app_game/update.json"));
        // The child inherits this working folder, and the relative state "cdn/state" lies inside
        // the CDN only when seen from root.
        fs::current_path(root);
        r = runPublish({"release", "--component", "app_game", "--version", "2", "--dir", path("game"), "--cdn",
                        path("cdn/"), "--state=" + state});
        EXPECT_EQ(2, r.status) << r.output;
        EXPECT_NE(r.output.find("is inside the CDN folder"), std::string::npos) << r.output;
        EXPECT_EQ(before, readFile(path("cdn/linux/app_game/update.json")));
        EXPECT_FALSE(fs::exists(path("cdn/linux/app_game/2")));
    }

    // A state left inside by an older release is not silently forgotten.
    fs::create_directories(path("cdn/.publish/linux"));
    // Renaming does not create parent folders, so cdn/.publish/linux has to exist first.
    fs::rename(path("cdn.state/linux/app_game"), path("cdn/.publish/linux/app_game"));
    // Removes what is left of the default state folder, so the copy inside the CDN is the one
    // state that can be found. The release must then stop and say where to move it, instead of
    // starting afresh.
    fs::remove_all(path("cdn.state"));
    r = runPublish({"release", "--component", "app_game", "--version", "2", "--dir", path("game"), "--cdn", path("cdn")});
    EXPECT_EQ(2, r.status) << r.output;
    EXPECT_NE(r.output.find("move " + path("cdn") + "/.publish/linux/app_game to"), std::string::npos) << r.output;
}

TEST_F(Options, bundleSetsEveryVersionString) {
    // The built Info.plist (keys present) and a minimal one (keys added).
    const std::string built =
        "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "    <key>CFBundleExecutable</key>\n    <string>HOV.launcher</string>\n"
        "    <key>CFBundleShortVersionString</key>\n    <string>1.0.0</string>\n"
        "    <key>CFBundleVersion</key>\n    <string>0</string>\n</dict>\n</plist>\n";
    const std::string minimal = "<plist><dict><key>CFBundleExecutable</key><string>HOV.launcher</string></dict></plist>";
    writeFile(path("launcher_config.json"), R"({"config": {"brandId": "demo"}})");
    writeFile(path("url_config.json"), R"({"urls": {"brine": ["https://127.0.0.1:1/api"]}})");
    // Both rounds use the same source and output folders. The second overwrites Info.plist in the
    // source and needs --force for the bundle already there.
    for (const std::string& plist : {built, minimal}) {
        SCOPED_TRACE(plist);
        const std::string app = path("built/Contents/");
        writeFile(app + "Info.plist", plist);
        writeFile(app + "MacOS/HOV.launcher", "#!/bin/sh\n", 0755);
        writeFile(app + "MacOS/libexpapply.so", "lib");
        writeFile(app + "Resources/proxyrun", "#!/bin/sh\n", 0755);
        writeFile(app + "Resources/Launcher_bg.bmp", "BM");
        const RunResult r = runPublish({"bundle", "--from=" + path("built"), "--out=" + path("HOV.launcher.app"),
                                        "--launcher-config=" + path("launcher_config.json"),
                                        "--url-config=" + path("url_config.json"), "--version=1.2.0", "--force"});
        ASSERT_EQ(0, r.status) << r.output;
        const std::string out = readFile(path("HOV.launcher.app/Contents/Info.plist"));
        for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
            const size_t at = out.find(std::string("<key>") + key + "</key>");
            ASSERT_NE(std::string::npos, at) << out;
            // Compares two positions: the first "<string>" after the key and the first
            // "<string>1.2.0</string>" after it. They agree only if the value right behind the key
            // is the new version; an old "0" left there would put the plain "<string>" earlier.
            EXPECT_EQ(out.find("<string>1.2.0</string>", at), out.find("<string>", at)) << key << "\n" << out;
        }
        // The old short version must be gone. The "1.0" in the XML and plist headers does not
        // match, as it lacks the third part.
        EXPECT_EQ(std::string::npos, out.find("1.0.0")) << out;
        // The executable's name is also a string value in the same file and must survive the
        // change of the versions.
        EXPECT_NE(std::string::npos, out.find("<string>HOV.launcher</string>")) << out;
        EXPECT_NE(std::string::npos, readFile(path("HOV.launcher.app/Contents/Resources/launcher_version.json"))
                                         .find("\"1.2.0\""));
    }
}

} // namespace
