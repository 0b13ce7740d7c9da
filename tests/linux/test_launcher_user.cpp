// The built launcher run by an ordinary user from an install that user cannot write to (a
// system-wide unpack): it copies itself to the user's applications folder and runs from there.
#include "LauncherFixture.h"

#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace linuxtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class OrdinaryUserTest : public LauncherTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
        if (!::getpwnam("hovtest") && std::system("useradd -m hovtest >/dev/null 2>&1") != 0 && !::getpwnam("hovtest"))
            GTEST_SKIP() << "the user hovtest cannot be created";
        const struct passwd* user = ::getpwnam("hovtest");
        ASSERT_NE(user, nullptr);
        uid = user->pw_uid;
        gid = user->pw_gid;
        LauncherTest::SetUp();
        // The user may pass through the sandbox and own its home and the helper's records,
        // but the launcher's folder stays root's.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        for (const std::string& folder : {home, records}) {
            ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
        }
    }

    pid_t startAsUser() {
        return startLauncherBehind({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(gid), "--init-groups"},
                                   {});
    }

    uid_t uid = 0;
    gid_t gid = 0;
};

} // namespace

TEST_F(OrdinaryUserTest, AReadOnlyInstallIsCopiedToTheUsersApplicationsFolderAndRunFromThere) {
    publish("launcher", "1.0.0", "");
    publish("app_loader", "1", loaderPackage());
    publish("app_game", "g1", makeZip(root + "game.zip", {{"data/level1.txt", "level one"}}));

    const Exit exit = waitForExit(startAsUser(), 60s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0) << output(1);
    EXPECT_EQ(output(1).find("Error"), std::string::npos) << output(1);

    const std::string copy = home + "Applications/Launcher.app/";
    struct stat st {};
    ASSERT_EQ(::stat((copy + "Contents/MacOS/HOV.launcher").c_str(), &st), 0) << output(1);
    EXPECT_EQ(st.st_uid, uid);
    auto record = waitForRecord(records, "DAZav");
    ASSERT_TRUE(record) << output(1);
    EXPECT_EQ(record->env["QB_ENV_RERUN_FOR_STORAGE"], "1");
    EXPECT_TRUE(fs::exists(copy + "storage/Launcher.app/Contents/MacOS/DAZav"));
    EXPECT_TRUE(fs::exists(copy + "storage/app_loader_version.json"));
    EXPECT_FALSE(fs::exists(bundle + "storage"));
    EXPECT_FALSE(fs::exists(home + "Applications/.Launcher.app.partial"));

    // The next run goes the same way without copying again: the copy keeps its own state.
    const auto copied = fs::last_write_time(copy + "Contents/MacOS/HOV.launcher");
    EXPECT_EQ(waitForExit(startAsUser(), 60s).status, 0) << output(2);
    EXPECT_EQ(fs::last_write_time(copy + "Contents/MacOS/HOV.launcher"), copied);
}
