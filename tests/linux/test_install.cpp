// The launcher's own installation as a player meets it: the one-file installer, an install
// over an installed launcher, the refusals that leave everything as it was, and --uninstall.
#include "LauncherFixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

using namespace linuxtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string plist(const std::string& name, const std::string& id) {
    return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleName</key>\n<string>" + name +
           "</string>\n<key>CFBundleExecutable</key>\n<string>HOV.launcher</string>\n"
           "<key>CFBundleIdentifier</key>\n<string>" + id + "</string>\n</dict></plist>\n";
}

class InstallTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        writeFile(bundle + "Contents/Info.plist", plist("Test Quest", "com.example.quest"));
        installed = home + "Applications/Launcher.app/";
        entry = home + ".local/share/applications/com.example.quest.desktop";
    }

    // Runs a command line with the launcher's test environment; its exit and its output.
    std::pair<Exit, std::string> run(const std::vector<std::string>& line,
                                     const std::map<std::string, std::string>& env = {}) {
        const Exit exit = waitForExit(_start(line, env), 60s);
        return {exit, output(runs)};
    }
    // Holds the lock a running launcher of `app` holds.
    int holdLockOf(const std::string& app) {
        fs::create_directories(app + "storage");
        const int fd = ::open((app + "storage/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB));
        return fd;
    }

    std::string installed, entry;
};

TEST_F(InstallTest, theInstallerInstallsAnInstallKeepsTheGameAndUninstallKeepsThePlayersItems) {
    const std::string installer = root + "quest-installer.run";
    // The installer's folder is named after the game, whatever the publisher's folder is called.
    const std::string installed = home + "Applications/TestQuest.app/";
    // The publisher ran this launcher once: its storage is theirs and stays out of the file.
    writeFile(bundle + "storage/Output.launcher.log", "the publisher's log");
    const auto [made, madeSays] = run({HOV_PUBLISH_EXE, "installer", "--bundle", bundle, "--out", installer});
    ASSERT_EQ(0, made.status) << madeSays;

    auto [first, firstSays] = run({"/bin/sh", installer, "--", "--no-start"});
    ASSERT_EQ(0, first.status) << firstSays;
    EXPECT_NE(firstSays.find("Test Quest is installed in " + installed.substr(0, installed.size() - 1)), std::string::npos)
        << firstSays;
    EXPECT_EQ(readFile(bundle + "Contents/MacOS/HOV.launcher"), readFile(installed + "Contents/MacOS/HOV.launcher"));
    EXPECT_FALSE(fs::exists(installed + "storage/Output.launcher.log"));
    const std::string text = readFile(entry);
    EXPECT_NE(text.find("Exec=\"" + installed + "Contents/MacOS/HOV.launcher\"\n"), std::string::npos) << text;

    // What a run leaves: the loader and settings in the launcher's storage, the game with
    // the player's own items in its folder.
    writeFile(installed + "storage/Launcher.app/loader.dat", "loader");
    writeFile(gameFolder + "game.dat", "game");
    writeFile(gameFolder + "KX.Storage/save1", "my save");
    writeFile(gameFolder + "windows/layout", "layout");

    auto [again, againSays] = run({"/bin/sh", installer, "--", "--no-start"});
    ASSERT_EQ(0, again.status) << againSays;
    EXPECT_EQ("loader", readFile(installed + "storage/Launcher.app/loader.dat"));
    EXPECT_EQ("game", readFile(gameFolder + "game.dat"));
    EXPECT_TRUE(fs::exists(entry));
    for (const auto& item : fs::directory_iterator(home + "Applications"))
        EXPECT_EQ("TestQuest.app", item.path().filename()) << "no staging folder is left";

    auto [gone, goneSays] = run({installed + "Contents/MacOS/HOV.launcher", "--uninstall"});
    ASSERT_EQ(0, gone.status) << goneSays;
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(gameFolder + "game.dat"));
    EXPECT_EQ("my save", readFile(gameFolder + "KX.Storage/save1"));
    EXPECT_EQ("layout", readFile(gameFolder + "windows/layout"));
    EXPECT_NE(goneSays.find(gameFolder + "KX.Storage"), std::string::npos) << "says where the kept items are\n" << goneSays;
}

TEST_F(InstallTest, aRefusedInstallOrUninstallChangesNothing) {
    // Another game's launcher where this one would go.
    fs::create_directories(installed + "Contents");
    writeFile(installed + "Contents/Info.plist", plist("Other Game", "com.example.other"));
    auto [other, otherSays] = run({bundle + "Contents/MacOS/HOV.launcher", "--install", "--no-start"});
    EXPECT_EQ(1, other.status);
    EXPECT_NE(otherSays.find("holds another launcher (com.example.other)"), std::string::npos) << otherSays;
    EXPECT_EQ(plist("Other Game", "com.example.other"), readFile(installed + "Contents/Info.plist"));
    EXPECT_FALSE(fs::exists(entry));

    // This game's launcher, running.
    writeFile(installed + "Contents/Info.plist", plist("Test Quest", "com.example.quest"));
    const int lock = holdLockOf(installed);
    auto [busy, busySays] = run({bundle + "Contents/MacOS/HOV.launcher", "--install", "--no-start"});
    EXPECT_EQ(1, busy.status);
    EXPECT_NE(busySays.find("is running. Close it"), std::string::npos) << busySays;
    EXPECT_FALSE(fs::exists(installed + "Contents/MacOS"));

    ::close(lock);

    // Uninstalling a launcher that runs.
    writeFile(gameFolder + "game.dat", "game");
    const int ownLock = holdLockOf(bundle);
    auto [self, selfSays] = run({bundle + "Contents/MacOS/HOV.launcher", "--uninstall"});
    EXPECT_EQ(1, self.status);
    EXPECT_NE(selfSays.find("The launcher is running"), std::string::npos) << selfSays;
    EXPECT_EQ("game", readFile(gameFolder + "game.dat"));
    EXPECT_TRUE(fs::exists(bundle + "Contents/MacOS/HOV.launcher"));
    ::close(ownLock);

    // A home folder that cannot take the launcher (a file stands where a folder must be).
    writeFile(root + "afile", "");
    auto [unwritable, unwritableSays] =
        run({bundle + "Contents/MacOS/HOV.launcher", "--install", "--no-start"}, {{"HOME", root + "afile/home"}});
    EXPECT_EQ(1, unwritable.status);
    EXPECT_NE(unwritableSays.find("cannot be written"), std::string::npos) << unwritableSays;

    // A configuration whose game folder would lie outside the data folder: its files are
    // not the uninstall's to remove.
    writeFile(home + ".local/elsewhere/precious", "keep");
    writeLauncherConfig(R"("brandId": "hovtest", "clientId": "hovtest", "pathId": "../elsewhere")");
    auto [outside, outsideSays] = run({bundle + "Contents/MacOS/HOV.launcher", "--uninstall"});
    EXPECT_EQ(2, outside.status) << outsideSays;
    EXPECT_EQ("keep", readFile(home + ".local/elsewhere/precious"));
    EXPECT_NE(outsideSays.find("remove it by hand"), std::string::npos) << outsideSays;
}

TEST_F(InstallTest, twoGamesLaunchersLiveSideBySideEachWithItsFolderAndMenuEntry) {
    // Both publishers kept the built folder's name; their names and identifiers differ.
    const std::string other = root + "other/Launcher.app/";
    fs::create_directories(root + "other");
    fs::copy(bundle, other, fs::copy_options::recursive);
    writeFile(other + "Contents/Info.plist", plist("Other Quest", "com.example.otherquest"));
    for (const std::string& app : {bundle, other}) {
        const std::string file = root + "setup.run";
        fs::remove(file);
        ASSERT_EQ(0, run({HOV_PUBLISH_EXE, "installer", "--bundle", app, "--out", file}).first.status) << output(runs);
        auto [done, says] = run({"/bin/sh", file, "--", "--no-start"});
        ASSERT_EQ(0, done.status) << says;
    }
    for (const char* name : {"TestQuest.app", "OtherQuest.app"})
        EXPECT_TRUE(fs::exists(home + "Applications/" + name + "/Contents/MacOS/HOV.launcher")) << name;
    const std::string otherEntry = home + ".local/share/applications/com.example.otherquest.desktop";
    EXPECT_NE(readFile(entry).find("Name=Test Quest\n"), std::string::npos) << readFile(entry);
    EXPECT_NE(readFile(otherEntry).find("Name=Other Quest\n"), std::string::npos) << readFile(otherEntry);
    const Exit version = waitForExit(_start({home + "Applications/OtherQuest.app/Contents/MacOS/HOV.launcher", "--version"}, {}), 30s);
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("Other Quest 1.0.0\n", output(runs));
}

TEST_F(InstallTest, theInstallerRefusesABundleWithoutItsOwnIdentifierAndADamagedFileWritesNothing) {
    const std::string installer = root + "quest-installer.run";
    writeFile(bundle + "Contents/Info.plist", plist("Test Quest", "com.hov.launcher"));
    auto [unnamed, unnamedSays] = run({HOV_PUBLISH_EXE, "installer", "--bundle", bundle, "--out", installer});
    EXPECT_EQ(1, unnamed.status);
    EXPECT_NE(unnamedSays.find("bundle --id"), std::string::npos) << unnamedSays;
    EXPECT_FALSE(fs::exists(installer));

    writeFile(bundle + "Contents/Info.plist", plist("Test Quest", "com.example.quest"));
    ASSERT_EQ(0, run({HOV_PUBLISH_EXE, "installer", "--bundle", bundle, "--out", installer}).first.status);
    // One byte changed in the payload, past the script at its head.
    std::string bytes = readFile(installer);
    bytes[bytes.size() / 2] ^= 0x20;
    writeFile(installer, bytes, 0755);
    auto [damaged, damagedSays] = run({"/bin/sh", installer, "--", "--no-start"});
    EXPECT_NE(0, damaged.status);
    EXPECT_NE(damagedSays.find("Error in"), std::string::npos) << damagedSays;
    EXPECT_FALSE(fs::exists(home + "Applications"));
}

} // namespace
