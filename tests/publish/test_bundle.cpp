// hov-publish bundle: a launcher application folder ready to be published.
#include "PatchApplyZIP.h"
#include "PublishFixture.h"
#include "VersionInfo.h"

#include <sys/stat.h>

#include <filesystem>

using namespace publishtest;
namespace fs = std::filesystem;

namespace {

const char kLauncherConfig[] = R"({"config": {"brandId": "demo", "clientId": "c1"}})";
// The "cdn" address ends with "/", which bundle insists on; badInputLeavesNoFolder has a row where
// it does not.
const char kUrlConfig[] = R"({"urls": {"brine": ["http://127.0.0.1:1/api"], "cdn": "http://127.0.0.1:1/cdn/"}})";
// Stand-ins for the built programs: scripts, so that release takes them for programs.
const char kLauncherBinary[] = "#!/bin/sh\necho launcher-binary\n";
const char kProxyrunBinary[] = "#!/bin/sh\necho proxyrun-binary\n";
// Has no version keys, name or identifier, just the key that names the executable.
const char kPlist[] = "<plist><dict><key>CFBundleExecutable</key><string>HOV.launcher</string></dict></plist>";

// Provides a small built application, the two configuration files and an empty output folder, so
// that a test can run bundle and change one argument at a time.
class Bundle : public PublishTest {
protected:
    void SetUp() override {
        // Must come first: path() puts root in front, and root is empty until the base class has
        // made the scratch folder.
        PublishTest::SetUp();
        const std::string app = path("built/HOV.launcher.app/Contents/");
        writeFile(app + "Info.plist", kPlist);
        writeFile(app + "MacOS/HOV.launcher", kLauncherBinary, 0755);
        writeFile(app + "MacOS/libexpapply.so", "library", 0755);
        writeFile(app + "Resources/proxyrun", kProxyrunBinary, 0755);
        writeFile(app + "Resources/Launcher_bg.bmp", "BMpicture");
        // Differs from kLauncherConfig on purpose, so a bundle that kept the built configuration
        // instead of the given one would show.
        writeFile(app + "Resources/launcher_config.json", "{\"config\":{\"brandId\":\"built\"}}");
        writeFile(path("launcher_config.json"), kLauncherConfig);
        writeFile(path("url_config.json"), kUrlConfig);
        makeDir(path("out"));
    }

    // Gives a complete, valid command line. The value of --from stands at index 2, which the test
    // of the real programs overwrites by position, so the first three entries must keep their
    // order. Extras go last: a repeated option such as a second --launcher-config is expected to
    // win over the one given here.
    std::vector<std::string> args(const std::string& out, std::vector<std::string> extra = {}) {
        std::vector<std::string> a{"bundle",           "--from",      path("built/HOV.launcher.app"),
                                   "--out",            out,           "--launcher-config",
                                   path("launcher_config.json"), "--url-config", path("url_config.json"),
                                   "--version",        "7.1"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

TEST_F(Bundle, laysOutTheApplicationFolderThatReleasesAsTheLauncher) {
    const std::string out = path("out/HOV.launcher.app");
    RunResult r = runPublish(args(out));
    ASSERT_EQ(0, r.status) << r.output;

    const std::string c = out + "/Contents/";
    EXPECT_EQ(kLauncherBinary, readFile(c + "MacOS/HOV.launcher"));
    struct stat st {};
    ASSERT_EQ(0, ::stat((c + "MacOS/HOV.launcher").c_str(), &st));
    // Masking with 07777 leaves the permission bits and drops the file type that st_mode also
    // carries.
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ(kProxyrunBinary, readFile(c + "Resources/proxyrun"));
    EXPECT_EQ("library", readFile(c + "MacOS/libexpapply.so"));
    EXPECT_EQ("BMpicture", readFile(c + "Resources/Launcher_bg.bmp"));
    EXPECT_EQ(kLauncherConfig, readFile(c + "Resources/launcher_config.json"));
    EXPECT_EQ(kUrlConfig, readFile(c + "Resources/url_config.json"));
    Launcher::CVersionInfo version;
    // Reads the file with the launcher's own class, so the test covers what the launcher will make
    // of it and not just the text.
    ASSERT_EQ(Launcher::SUCCESS, version.loadFile((c + "Resources/launcher_version.json").c_str()));
    EXPECT_EQ("launcher", version.name);
    EXPECT_EQ("7.1", version.version);

    // --force replaces it whole.
    r = runPublish(args(out, {"--force", "--background", path("url_config.json")}));
    ASSERT_EQ(0, r.status) << r.output;
    // The background is expected to arrive byte for byte under the fixed name Launcher_bg.bmp,
    // whatever the given file was called. A JSON file will do here, as its content is easy to tell
    // from "BMpicture".
    EXPECT_EQ(kUrlConfig, readFile(c + "Resources/Launcher_bg.bmp"));
    // Exactly one entry means that replacing the bundle left no temporary or set-aside folder next
    // to it.
    EXPECT_EQ(1u, std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()));

    makeDir(path("cdn"));
    r = runPublish({"release", "--component", "launcher", "--version", "7.1", "--dir", out, "--cdn", path("cdn")});
    ASSERT_EQ(0, r.status) << r.output;
    ASSERT_EQ(Launcher::SUCCESS,
              Launcher::PatchApply::unzip(path("cdn/linux/launcher/7.1/launcher-7.1.zip"), path("installed/")));
    // The package holds the contents of the application folder directly, without the
    // HOV.launcher.app level, so the unpacked folder compares with it item by item. Times are left
    // out; types, modes, contents and link targets must agree.
    EXPECT_EQ("", describeDiff(snapshot(out, false), snapshot(path("installed"), false)));
}

TEST_F(Bundle, badInputLeavesNoFolder) {
    writeFile(path("broken.json"), "{\"config\": ");
    writeFile(path("nobrand.json"), R"({"config": {"clientId": "c"}})");
    writeFile(path("nobrine.json"), R"({"urls": {"cdn": "http://127.0.0.1:1/"}})");
    writeFile(path("noslash.json"), R"({"urls": {"brine": ["http://127.0.0.1:1/api"], "cdn": ["http://127.0.0.1:1/a/", "http://127.0.0.1:1/my-game"]}})");
    const std::string out = path("out/HOV.launcher.app");
    // Returns the valid command line with the value after one flag exchanged, so that each such
    // row has a single fault. The loop stops one short of the end, which keeps a[i + 1] in range.
    auto replaced = [&](const char* flag, const std::string& value) {
        auto a = args(out);
        for (size_t i = 0; i + 1 < a.size(); ++i)
            if (a[i] == flag) a[i + 1] = value;
        return a;
    };
    struct Case {
        std::vector<std::string> args;
        // Checked together with the message: a mistake on the command line such as a missing --out
        // gives 2, a bad file such as broken.json gives 1.
        int status;
        const char* says;
    } cases[] = {
        {{"bundle", "--from", path("built/HOV.launcher.app")}, 2, "missing --out"},
        {replaced("--from", path("nothing")), 2, "not a folder"},
        {replaced("--version", "a/b"), 2, "unusable version"},
        {replaced("--launcher-config", path("broken.json")), 1, "not valid JSON"},
        {replaced("--launcher-config", path("nobrand.json")), 1, "\"config\".\"brandId\""},
        {replaced("--url-config", path("nobrine.json")), 1, "\"urls\".\"brine\""},
        {replaced("--url-config", path("missing.json")), 1, "cannot read"},
        {replaced("--url-config", path("noslash.json")), 1, "\"http://127.0.0.1:1/my-game\" must end with \"/\""},
        {replaced("--from", path("built")), 1, "is the launcher built?"},
        {args(out, {"--name", "A <b>"}), 2, "unusable name"},
        {args(out, {"--name", "tab\tin name"}), 2, "unusable name"},
        {args(out, {"--id", "mygame"}), 2, "unusable identifier"},
        {args(out, {"--id", "com.example/../x"}), 2, "unusable identifier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const RunResult r = runPublish(c.args);
        EXPECT_EQ(c.status, r.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        // The folder is shared by the rows, so it must be empty after each one for the next check
        // to mean anything.
        EXPECT_TRUE(fs::is_empty(path("out"))) << "nothing half-made is left";
    }
    // The unchanged command line succeeds, which shows that the rows above failed because of the
    // argument they changed. A second identical run must then refuse to overwrite the result.
    ASSERT_EQ(0, runPublish(args(out)).status);
    const RunResult again = runPublish(args(out));
    EXPECT_EQ(2, again.status);
    EXPECT_NE(again.output.find("exists (use --force"), std::string::npos) << again.output;
}

// The real programs: shipped stripped, their debug information kept by build-id where a
// debugger finds it again, and the game's own name and identifier in Info.plist.
TEST_F(Bundle, shipsTheProgramsStrippedAndKeepsTheirDebugInformationByBuildId) {
    const std::string out = path("out/Game.app");
    auto a = args(out, {"--name", "Freedoom: Phase 1", "--id", "org.example.freedoom"});
    // Takes the really built application in place of the scripts from SetUp, since those carry no
    // debug information to split off.
    a[2] = HOV_APP_DIR;
    const RunResult r = runPublish(a);
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(r.output.find("debug information in " + out + ".debug"), std::string::npos) << r.output;

    const std::string plist = readFile(out + "/Contents/Info.plist");
    EXPECT_NE(plist.find("<string>Freedoom: Phase 1</string>"), std::string::npos) << plist;
    EXPECT_NE(plist.find("<string>org.example.freedoom</string>"), std::string::npos) << plist;
    // Runs the bundled launcher itself: the name from --name and the version from args() must
    // reach the program, not just Info.plist.
    EXPECT_EQ("Freedoom: Phase 1 7.1\n", runCommand({out + "/Contents/MacOS/HOV.launcher", "--version"}).output);

    // Without --name and --id, the configuration's name of the game, and an identifier made
    // from the ids that name its folder on players' computers: two games never share one.
    const struct {
        const char* config;
        // nullptr where the configuration has no "name"; the loop then checks the identifier
        // alone.
        const char* name;
        // In the first row "pathId" is preferred to "clientId", and its underscore becomes a
        // hyphen: "sq_2" gives "sq-2". In the second the environment is appended, so "quest" with
        // "uat" gives "quest-uat".
        const char* id;
    } defaults[] = {
        {R"({"config": {"brandId": "demo", "name": "Space Quest", "clientId": "SpaceQuest", "pathId": "sq_2"}})",
         "Space Quest", "com.hov.launcher.sq-2"},
        {R"({"config": {"brandId": "demo", "clientId": "quest", "environment": "uat"}})", nullptr, "com.hov.launcher.quest-uat"},
        {R"({"config": {"brandId": "demo", "clientId": "quest"}})", nullptr, "com.hov.launcher.quest"},
    };
    for (const auto& d : defaults) {
        SCOPED_TRACE(d.config);
        writeFile(path("named.json"), d.config);
        // The output folder is the same for each row, hence --force. The second --launcher-config
        // replaces the one that args() puts in.
        auto b = args(path("out/Named.app"), {"--launcher-config", path("named.json"), "--force"});
        b[2] = HOV_APP_DIR;
        ASSERT_EQ(0, runPublish(b).status);
        const std::string named = readFile(path("out/Named.app/Contents/Info.plist"));
        if (d.name) {
            EXPECT_NE(named.find(std::string("<string>") + d.name + "</string>"), std::string::npos) << named;
        }
        EXPECT_NE(named.find(std::string("<string>") + d.id + "</string>"), std::string::npos) << named;
    }

    for (const char* program : {"MacOS/HOV.launcher", "MacOS/libexpapply.so", "Resources/proxyrun"}) {
        SCOPED_TRACE(program);
        const std::string shipped = out + "/Contents/" + program;
        // readelf -S lists the section headers, and -W keeps each on one line. The main debug
        // section must be gone from the shipped file.
        EXPECT_EQ(std::string::npos, runCommand({"readelf", "-S", "-W", shipped}).output.find(".debug_info"));
        // gdb, told only where the kept files are, finds the source line of a function.
        const RunResult gdb = runCommand({"gdb", "-batch", "-nx", "-iex", "set debug-file-directory " + out + ".debug",
                                          "-ex", "info line main", "-ex", "info functions ^_start$", shipped});
        // gdb runs -iex commands before it loads the program, so the debug directory is already
        // set when it looks for the separate file. With -nx the user's own gdb settings cannot
        // interfere.
        EXPECT_EQ(std::string::npos, gdb.output.find("No symbol table")) << gdb.output;
    }
    // The list of carried libraries and the libraries themselves come along where the build made them.
    for (const char* carried : {"/Contents/Resources/libraries.txt", "/Contents/Frameworks"})
        EXPECT_EQ(fs::exists(std::string(HOV_APP_DIR) + carried), fs::exists(out + carried)) << carried;

    // Programs stripped already have nothing to split: bundling the shipped folder again
    // needs no objcopy (a failing one stands first on the PATH) and ships them as they are.
    writeFile(path("failing/objcopy"), "#!/bin/sh\nexit 1\n", 0755);
    const std::string again = path("out/Again.app");
    auto c = args(again);
    // Must be set before the insertion below, which moves the entries and would make index 2
    // something else.
    c[2] = out;
    // Turns the list into a complete env command, which is why it goes to runCommand: runPublish
    // would put the program's name in front once more. The failing folder comes first in PATH, so
    // its objcopy hides the real one while other tools are still found.
    c.insert(c.begin(), {"env", "PATH=" + path("failing") + ":" + std::getenv("PATH"), HOV_PUBLISH_EXE});
    const RunResult stripped = runCommand(c);
    ASSERT_EQ(0, stripped.status) << stripped.output;
    EXPECT_NE(stripped.output.find("its programs came without debug information"), std::string::npos) << stripped.output;
    for (const char* program : {"MacOS/HOV.launcher", "MacOS/libexpapply.so", "Resources/proxyrun"})
        EXPECT_TRUE(readFile(out + "/Contents/" + program) == readFile(again + "/Contents/" + program)) << program;
    // With nothing split off, no debug folder may appear beside the bundle.
    EXPECT_FALSE(fs::exists(again + ".debug"));
}

} // namespace
