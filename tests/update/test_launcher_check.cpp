// The check a staged launcher bundle passes before it replaces the running one.
#include "LauncherCheck.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace Launcher;
namespace fs = std::filesystem;

namespace {

// Each test gets its own new folder. root ends in a slash, so bundle paths are joined by plain
// concatenation ("good/" + "Contents/...") and need no leading slash.
class LauncherCheck : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/hov-check-XXXXXX";
        root = std::string(::mkdtemp(pattern)) + "/";
    }
    void TearDown() override { fs::remove_all(root); }

    // The stream is a temporary that closes at the end of its statement, so the text is complete
    // before the mode is set. Setting the mode afterwards makes it exact whatever the umask is.
    // Writing to the same path again replaces the text.
    void write(const std::string& rel, const std::string& text, fs::perms mode = fs::perms(0644)) {
        fs::create_directories(fs::path(root + rel).parent_path());
        std::ofstream(root + rel) << text;
        fs::permissions(root + rel, mode);
    }
    // A bundle whose executable is a script answering --self-check with `status`.
    void bundle(const std::string& dir, const std::string& selfCheck) {
        write(dir + "Contents/Info.plist",
              "<plist><dict><key>CFBundleExecutable</key><string>HOV.launcher</string></dict></plist>");
        write(dir + "Contents/MacOS/HOV.launcher", "#!/bin/sh\n" + selfCheck + "\n", fs::perms(0755));
        write(dir + "Contents/Resources/proxyrun", "#!/bin/sh\n", fs::perms(0755));
    }

    std::string root;
};

TEST_F(LauncherCheck, aBundlePassesOnlyWhenItsExecutableChecksItselfInTime) {
    // The script answers 0 only when its first argument is --self-check and 9 otherwise, so
    // SUCCESS also shows that the argument was passed.
    bundle("good/", "[ \"$1\" = --self-check ] && exit 0; exit 9");
    bundle("fails/", "echo 'self-check failed: no url_config.json' >&2; exit 1");
    bundle("hangs/", "sleep 30");
    // From here on each bundle starts out complete and then has one thing removed or spoiled, so a
    // refusal has a single cause.
    bundle("noplist/", "exit 0");
    fs::remove(root + "noplist/Contents/Info.plist");
    bundle("notool/", "exit 0");
    fs::remove(root + "notool/Contents/Resources/proxyrun");
    bundle("noexec/", "exit 0");
    fs::permissions(root + "noexec/Contents/MacOS/HOV.launcher", fs::perms(0644));
    bundle("garbage/", "exit 0");
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of "ELF" is one.
    write("garbage/Contents/MacOS/HOV.launcher", "\x7f" "ELF but not really", fs::perms(0755));
    fs::create_directories(root + "empty");

    struct Case {
        const char* dir;
        RESULT_CODE result;
        const char* says;
    } cases[] = {
        {"good/", SUCCESS, ""},
        {"fails/", INVALID_LAUNCHER_BUNDLE, "--self-check ended with status 1: self-check failed: no url_config.json"},
        {"hangs/", INVALID_LAUNCHER_BUNDLE, "did not end within 1 seconds"},
        {"noplist/", INVALID_LAUNCHER_BUNDLE, "no Contents/Info.plist"},
        {"notool/", INVALID_LAUNCHER_BUNDLE, "the relaunch tool Contents/Resources/proxyrun is missing"},
        {"noexec/", INVALID_LAUNCHER_BUNDLE, "not executable"},
        {"garbage/", INVALID_LAUNCHER_BUNDLE, "cannot be started"},
        {"empty/", INVALID_LAUNCHER_BUNDLE, "no top-level Contents folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        std::string why;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.result, checkLauncherBundle(root + c.dir, 1, why)) << why;
        // An empty text is found at position 0, so for "good/" this line holds whatever why
        // contains.
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        // A hanging executable is killed at the limit, not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

} // namespace
