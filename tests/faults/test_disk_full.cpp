// A full disk while downloading, unpacking and patching: the game's data folder is a small
// tmpfs. The run must fail naming the cause, report nothing as done, and the next run with
// room must finish the job, byte-identical, without fetching whole files again.
#include "FaultFixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace faults;
using e2e::readFile;
using e2e::writeFile;

namespace {

class DiskFull : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        std::mt19937 gen(5);
        std::string noise(8u << 20, '\0');
        for (auto& c : noise) c = static_cast<char>(gen());
        for (const char* v : {"1", "2"}) {
            writeFile(root + "game-" + v + "/data/noise.dat", noise);
            // Unpacks to far more than it downloads.
            writeFile(root + "game-" + v + "/data/level.dat", std::string(24u << 20, v[0]));
        }
        writeFile(root + "game-2/data/extra.dat", std::string(24u << 20, 'x'));
        dataRoot = home + "/.local/share";
        fs::create_directories(dataRoot);
    }
    void TearDown() override {
        if (mounted) ::umount2(dataRoot.c_str(), MNT_DETACH);
        FaultTest::TearDown();
    }

    // The data folder becomes a tmpfs of `mib` MiB (again, keeping its content, when it is one).
    bool limitDisk(int mib) {
        const std::string options = "size=" + std::to_string(mib) + "m";
        if (mounted) return ::mount("tmpfs", dataRoot.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
        mounted = ::mount("tmpfs", dataRoot.c_str(), "tmpfs", 0, (options + ",mode=755").c_str()) == 0;
        if (mounted) mountPoints.push_back(dataRoot);
        if (mounted) writeFile(dataRoot + "/.hov/.storage", "{\"logVerbose\": true}");
        return mounted;
    }

    e2e::LauncherRun failingRun(const std::string& when) {
        fs::remove(root + "loader-report.txt");
        // The exit status says only whether the run could start; the message names the cause.
        const e2e::LauncherRun run = runLauncher(120);
        EXPECT_NE(std::string::npos, run.output.find("NOT_ENOUGH_DISK_FREE_SPACE")) << when << "\n" << run.output;
        EXPECT_EQ("", waitForLoaderReport(500)) << when << ": the loader started after a failed update";
        waitForHomeProcesses();
        return run;
    }

    // The run with room again ends at `version` without asking for `kept` again.
    void finishesWithoutFetching(const std::string& version, const std::string& kept) {
        const size_t before = fileRequests().size();
        runToTheEnd("the run with room again");
        EXPECT_EQ(version, recordedVersion(gameRecord()));
        EXPECT_EQ("", difference(publishedGame(version), installedGame()));
        const auto requests = fileRequests();
        for (size_t i = before; i < requests.size(); ++i)
            EXPECT_EQ(std::string::npos, requests[i].find(kept)) << requests[i];
    }

    std::string dataRoot;
    bool mounted = false;
};

TEST_F(DiskFull, whileDownloadingTheRunFailsAndTheNextResumes) {
    publishAndInstall(true, "4m");
    if (!limitDisk(200)) GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
    // Room for the check made before the download, then the disk fills up under it.
    const pid_t pid = startLauncher();
    const std::string part = tmpFolder() + "app_game-1.zip.part";
    for (int i = 0; i < 1000 && !(fs::exists(part) && fs::file_size(part) > (1u << 20)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(part));
    const std::string ballast = dataRoot + "/ballast";
    e2e::shell("dd if=/dev/zero of='" + ballast + "' bs=1M count=256 2>/dev/null");
    e2e::LauncherRun run = waitLauncher(pid, 120);
    EXPECT_NE(std::string::npos, run.output.find("NOT_ENOUGH_DISK_FREE_SPACE")) << run.output;
    EXPECT_EQ("", recordedVersion(gameRecord()));
    const uintmax_t kept = fs::file_size(part);
    EXPECT_GT(kept, 1u << 20) << "what was downloaded is kept";

    fs::remove(ballast);
    const size_t before = fileRequests().size();
    runToTheEnd("the run with room again");
    EXPECT_EQ("1", recordedVersion(gameRecord()));
    EXPECT_EQ("", difference(publishedGame("1"), installedGame()));
    const auto requests = fileRequests();
    ASSERT_GT(requests.size(), before);
    EXPECT_NE(std::string::npos, requests[before].find("\"bytes=" + std::to_string(kept) + "-\"")) << requests[before];
}

TEST_F(DiskFull, theRoomAnInstallTakesIsCheckedBeforeTheDownloadAndAgainBeforeUnpacking) {
    publishAndInstall(true);
    // The package (8 MiB) and at least as much again to unpack, with a 16 MiB margin, do
    // not fit: refused before a byte of it is fetched, naming the folder and the amounts.
    if (!limitDisk(24)) GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
    e2e::LauncherRun run = failingRun("no room for the download");
    for (const std::string& request : fileRequests())
        EXPECT_EQ(std::string::npos, request.find("app_game")) << "nothing of the game fetched: " << request;
    EXPECT_TRUE(std::regex_search(run.output, std::regex("The disk of the download folder \\(.*/\\.qbtmp/path9/?\\) needs "
                                                         "3\\d\\.\\d MiB free for the update; its disk has 2\\d\\.\\d MiB free")))
        << run.output;

    // Room for that, not for the 32 MiB of files the package unpacks to: refused once the
    // package is here (its central directory tells), before the folder is touched.
    ASSERT_TRUE(limitDisk(40));
    run = failingRun("no room to unpack");
    EXPECT_TRUE(std::regex_search(run.output, std::regex("The game's folder \\(" + gameFolder() +
                                                         "\\) needs 4\\d\\.\\d MiB free for the update; its disk has 3\\d\\.\\d MiB free")))
        << run.output;
    EXPECT_TRUE(fs::exists(tmpFolder() + "app_game-1.zip")) << "the whole download is kept";

    // The files, the package and the margin fit: it installs.
    ASSERT_TRUE(limitDisk(60));
    finishesWithoutFetching("1", "app_game-1.zip");
}

TEST_F(DiskFull, patchingWithoutRoomLeavesTheOldVersionWhole) {
    publishAndInstall(true);
    if (!limitDisk(256)) GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
    runToTheEnd("the first install");
    releaseGame("2", true);
    // Game 1 takes 32 MiB; version 2 adds 24 MiB more.
    ASSERT_TRUE(limitDisk(48));
    failingRun("patching on a full disk");
    EXPECT_EQ("1", recordedVersion(gameRecord()));
    EXPECT_EQ("", difference(publishedGame("1"), installedGame())) << "the old version must stay whole";

    ASSERT_TRUE(limitDisk(256));
    runToTheEnd("the run with room again");
    EXPECT_EQ("2", recordedVersion(gameRecord()));
    EXPECT_EQ("", difference(publishedGame("2"), installedGame()));
}

// The disk filling up in the middle of writing a file, made exact by strace: the given write
// to that one path fails with ENOSPC, as it would on a full disk.
class InjectedDiskFull : public DiskFull {
protected:
    void SetUp() override {
        if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes on this machine";
        DiskFull::SetUp();
    }

    e2e::LauncherRun runFailingWritesTo(const std::string& path, int nth, const std::vector<std::string>& more = {}) {
        wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", path};
        for (const std::string& other : more) wrapper.insert(wrapper.end(), {"-P", other});
        wrapper.insert(wrapper.end(), {"-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=" + std::to_string(nth) + "+"});
        const e2e::LauncherRun run = failingRun("ENOSPC writing " + path);
        wrapper.clear();
        return run;
    }
};

TEST_F(InjectedDiskFull, whileUnpackingTheDownloadIsKeptAndTheNextRunInstalls) {
    publishAndInstall(true);
    if (!limitDisk(256)) GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
    // A first install stages its files while the package arrives (entry N in the staging
    // folder's file N): the disk fills there first, the stream gives way, and the unpack of
    // the downloaded file meets the full disk again in the game's folder.
    std::vector<std::string> staged;
    for (int i = 0; i < 32; ++i) staged.push_back(home + "/.local/share/path9.streaming/" + std::to_string(i));
    runFailingWritesTo(gameFolder() + "data/level.dat", 2, staged);
    EXPECT_EQ("", recordedVersion(gameRecord()));
    EXPECT_TRUE(fs::exists(tmpFolder() + "app_game-1.zip")) << "the whole download is kept";
    EXPECT_FALSE(fs::exists(home + "/.local/share/path9.streaming"));
    finishesWithoutFetching("1", "app_game-1.zip");
}

TEST_F(InjectedDiskFull, whilePatchingTheOldVersionStaysWhole) {
    publishAndInstall(true);
    if (!limitDisk(256)) GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
    runToTheEnd("the first install");
    writeFile(gameFolder() + "KX.Storage/save.dat", "level 7\n");
    releaseGame("2", true);
    saveHome();
    // Which staged file gets the new content: a traced run tells.
    const std::string trace = root + "stage.trace";
    wrapper = {"strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=openat"};
    runToTheEnd("the traced run");
    wrapper.clear();
    const std::regex staged("openat\\(\\d+<([^>]*/\\.hovpatch-stage)>, \"(f\\d+)\", [^)]*O_CREAT");
    const std::string text = readFile(trace);
    std::string stagedFile; // the last one: a new 24 MiB file
    for (std::sregex_iterator it(text.begin(), text.end(), staged), end; it != end; ++it)
        stagedFile = (*it)[1].str() + "/" + (*it)[2].str();
    ASSERT_NE("", stagedFile) << text.substr(0, 2000);
    restoreHome();

    runFailingWritesTo(stagedFile, 1);
    EXPECT_EQ("1", recordedVersion(gameRecord()));
    EXPECT_EQ("", difference(publishedGame("1"), installedGame())) << "the old version must stay whole";
    EXPECT_FALSE(fs::exists(gameFolder() + ".hovpatch-stage")) << "the staged half is cleared";
    EXPECT_TRUE(fs::exists(tmpFolder() + "app_game-1-to-2.rtp")) << "the patch is kept";

    const size_t before = fileRequests().size();
    runToTheEnd("the run with room again");
    EXPECT_EQ("2", recordedVersion(gameRecord()));
    EXPECT_EQ("", difference(publishedGame("2"), installedGame()));
    EXPECT_EQ("level 7\n", readFile(gameFolder() + "KX.Storage/save.dat"));
    EXPECT_EQ(before, fileRequests().size()) << "nothing fetched again";
}

} // namespace
