/*
 * Runs PatchApply::unzip on archives written on the spot and checks the progress fractions it
 * reports and how it answers a cancel. The tests never pass their RecordingMain to unzip;
 * constructing one is enough for the reports to arrive in its onUpdateProgress, so it has to exist
 * before the call. The cancel is raised from inside that callback, while the extraction is still
 * running.
 */
#include "MainProcess.h"
#include "PatchApplyZIP.h"
#include "ZipFixture.h"

#include <filesystem>

using namespace Launcher;
using namespace ziptest;
namespace fs = std::filesystem;

namespace {

// A main process that only records progress, and cancels once an entry is half written
// (not at an entry's end) when asked to.
class RecordingMain : public MainProcess {
public:
    bool cancelAtHalf = false;
    std::vector<float> progress;

    void onUpdateProgress(float fraction) override {
        progress.push_back(fraction);
        // A report of exactly 1 never cancels, since nothing would be left to interrupt.
        if (cancelAtHalf && fraction >= 0.5f && fraction < 1.0f) setCancel();
    }
    void postResultToUIThread(RESULT_CODE) override {}
    bool lockMutex() override { return true; }
    void unlockMutex() override {}
    void setLoading(bool) override {}
    void showMessageBox(const char*, const char*) override {}
    void tryToExitLauncher() override {}
    std::vector<std::string> parseCmdLineArgs() override { return {}; }
    RESULT_CODE tryToForegroundApp() override { return SUCCESS; }
    RESULT_CODE runLauncher(const std::vector<std::string>&) override { return SUCCESS; }
    using MainProcess::runApp;
    RESULT_CODE runApp(const std::vector<std::string>&) override { return SUCCESS; }
};

class UnzipProgress : public ZipTest {};

TEST_F(UnzipProgress, fractionOfTheWholeContentRisesToOneAndEmptyArchivesReportNone) {
    RecordingMain main;
    // Two files of 300 KiB: one report per file would give only two, so the minimum of four below
    // proves that reports come within a file.
    const size_t size = 300 * 1024;
    writeZip(archive, {ZipEntry::file("empty", ""), ZipEntry::file("a.bin", noise(size, 1)), ZipEntry::folder("dir/"),
                       ZipEntry::link("dir/link", "../a.bin"), ZipEntry::file("b.bin", noise(size, 2))});

    ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));

    // Several chunks of each file, never falling back, ending at exactly 1.
    ASSERT_GE(main.progress.size(), 4u);
    EXPECT_EQ(1.0f, main.progress.back());
    EXPECT_GT(main.progress.front(), 0.0f);
    for (size_t i = 1; i < main.progress.size(); ++i) EXPECT_LE(main.progress[i - 1], main.progress[i]);

    // The recorder is reused, so the first run's fractions must go before an empty list can prove
    // anything.
    main.progress.clear();
    writeZip(archive, {ZipEntry::file("empty", ""), ZipEntry::folder("only/")});
    fs::remove_all(dest);
    ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));
    EXPECT_TRUE(main.progress.empty());
}

TEST_F(UnzipProgress, cancellingDuringALargeEntryDeletesItsPartialFile) {
    RecordingMain main;
    main.cancelAtHalf = true;
    // With a single byte on either side of 8 MiB, the 0.5 mark falls about 4 MiB into big.bin and
    // 0.75 about 6 MiB in.
    writeZip(archive, {ZipEntry::file("first.txt", "1"), ZipEntry::file("big.bin", noise(8u << 20, 2)),
                       ZipEntry::file("after.txt", "2")});

    EXPECT_EQ(USERCANCELED, PatchApply::unzip(archive, dest));

    // first.txt was finished before the cancel and stays, while after.txt was never reached.
    EXPECT_EQ((std::set<std::string> {"first.txt"}), tree(dest));
    ASSERT_FALSE(main.progress.empty());
    EXPECT_GE(main.progress.back(), 0.5f);
    EXPECT_LT(main.progress.back(), 0.75f) << "stopped at the next read, not at the end of the entry";
}

} // namespace
