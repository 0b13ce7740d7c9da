/*
 * Unpacks archives with PatchApply::unzip and checks the result code and what is on disk
 * afterwards: content, type, mode and time. A test describes its entries as ZipEntry values, packs
 * them with writeZip and unpacks them into dest, which ends in a slash so that names can be
 * appended directly. Entries are handled in archive order, so the failure tests put a good entry
 * before the bad one and another after it to see where the unpack stopped. Tests that unpack in a
 * loop clear dest themselves between rounds.
 */
#include "PatchApplyZIP.h"
#include "ZipFixture.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Launcher;
using namespace ziptest;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link is described itself and not its target. ASSERT needs a void function, so a
// missing path is recorded by EXPECT and the caller goes on with a zeroed result.
struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st;
}

class Unzip : public ZipTest {};

TEST_F(Unzip, unixEntriesKeepTheirModesTypesAndTimes) {
    // The DOS time in a zip counts in steps of two seconds, so an even second comes back
    // unchanged.
    const ZipDate older {2019, 3, 2, 8, 30, 10};
    auto script = ZipEntry::file("bin/run.sh", "#!/bin/sh\necho hi\n", 0755);
    script.date = older;
    auto readOnly = ZipEntry::file("data/ro.txt", "fixed", 0444);
    auto folder = ZipEntry::folder("private/", 0750);
    auto link = ZipEntry::link("bin/latest", "run.sh");
    link.date = older;
    auto up = ZipEntry::link("lib/current", "../bin/run.sh");
    writeZip(archive, {script, readOnly, folder, link, up, ZipEntry::file("private/key", "k", 0600)});

    ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));

    EXPECT_EQ("#!/bin/sh\necho hi\n", readFile(dest + "bin/run.sh"));
    // The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID
    // and sticky.
    EXPECT_EQ(0755u, lstatOf(dest + "bin/run.sh").st_mode & 07777);
    EXPECT_EQ(localStamp(older), lstatOf(dest + "bin/run.sh").st_mtime);
    EXPECT_EQ(0444u, lstatOf(dest + "data/ro.txt").st_mode & 07777);
    EXPECT_TRUE(S_ISDIR(lstatOf(dest + "private").st_mode));
    EXPECT_EQ(0750u, lstatOf(dest + "private").st_mode & 07777);

    const struct stat linkStat = lstatOf(dest + "bin/latest");
    ASSERT_TRUE(S_ISLNK(linkStat.st_mode));
    EXPECT_EQ("run.sh", fs::read_symlink(dest + "bin/latest").string());
    EXPECT_EQ(localStamp(older), linkStat.st_mtime) << "the link's own time is set";
    // Setting the link's time and mode must not have touched its target.
    EXPECT_EQ(0755u, lstatOf(dest + "bin/run.sh").st_mode & 07777);
    EXPECT_EQ("../bin/run.sh", fs::read_symlink(dest + "lib/current").string());
    // readFile follows the link: from lib, ".." is dest, so the target resolves to bin/run.sh.
    EXPECT_EQ(script.data, readFile(dest + "lib/current"));
}

TEST_F(Unzip, dosAttributesGiveReadOnlyAndFolderModes) {
    // DOS attribute bits: 0x01 is read-only, 0x10 a folder, 0x20 archive. So 0x21 is a read-only
    // file, expected as 0444.
    writeZip(archive, {ZipEntry::dos("Plain.txt", "p", 0x20), ZipEntry::dos("ReadOnly.txt", "r", 0x21),
                       ZipEntry::dos("Folder/", "", 0x10), ZipEntry::dos("Folder\\Inner.txt", "i", 0x00)});

    ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));

    // Creating a file under the common umask 022 would leave 0644, so the unpack has to set this
    // mode itself.
    EXPECT_EQ(0666u, lstatOf(dest + "Plain.txt").st_mode & 07777);
    EXPECT_EQ(0444u, lstatOf(dest + "ReadOnly.txt").st_mode & 07777);
    EXPECT_TRUE(S_ISDIR(lstatOf(dest + "Folder").st_mode));
    EXPECT_EQ(0777u, lstatOf(dest + "Folder").st_mode & 07777);
    EXPECT_EQ("i", readFile(dest + "Folder/Inner.txt")) << "a backslash separates folders";
}

// Permission problems hide from root, so as root the case runs again as "nobody".
TEST_F(Unzip, readOnlyFoldersGetTheirModeAndTimeAfterTheirContents) {
    // The variable marks the child process, which would otherwise go on to start another one.
    if (::geteuid() == 0 && !std::getenv("HOV_UNPRIVILEGED")) {
        const passwd* user = ::getpwnam("nobody");
        if (!user) GTEST_SKIP() << "no unprivileged user to run as";
        const std::string log = root + "unprivileged.log";
        // Runs this same program again with a filter for this one test. The shell opens the log
        // before setpriv changes the user, so "nobody" needs no right to write there.
        const std::string command = "HOV_UNPRIVILEGED=1 setpriv --reuid=" + std::to_string(user->pw_uid) +
                                    " --regid=" + std::to_string(user->pw_gid) + " --clear-groups '" +
                                    fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + " >'" + log + "' 2>&1";
        EXPECT_EQ(0, std::system(command.c_str())) << readFile(log);
        return;
    }
    // Root may write into a folder without write permission, so the checks below would prove
    // nothing.
    ASSERT_NE(0u, ::geteuid());
    const ZipDate older {2018, 5, 6, 7, 8, 10};
    // 0555 has no write bit: if the mode were set when the folder is made, creating
    // locked/file.txt would be denied.
    auto locked = ZipEntry::folder("locked/", 0555);
    locked.date = older;
    auto sub = ZipEntry::folder("locked/sub/", 0500);
    sub.date = older;
    // Listed before their files, as most tools do.
    writeZip(archive, {locked, ZipEntry::file("locked/file.txt", "in a read-only folder"), sub,
                       ZipEntry::file("locked/sub/inner.txt", "deeper"), ZipEntry::dos("RO/", "", 0x11),
                       ZipEntry::dos("RO\\x.txt", "dos", 0x20)});

    ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));

    EXPECT_EQ("in a read-only folder", readFile(dest + "locked/file.txt"));
    EXPECT_EQ("deeper", readFile(dest + "locked/sub/inner.txt"));
    EXPECT_EQ("dos", readFile(dest + "RO/x.txt"));
    EXPECT_EQ(0555u, lstatOf(dest + "locked").st_mode & 07777);
    EXPECT_EQ(0500u, lstatOf(dest + "locked/sub").st_mode & 07777);
    EXPECT_EQ(0555u, lstatOf(dest + "RO").st_mode & 07777) << "a read-only DOS folder";
    // Creating an item in a folder updates the folder's time, so it has to be set after the last
    // item inside.
    EXPECT_EQ(localStamp(older), lstatOf(dest + "locked").st_mtime) << "the folder's time outlives its files";
    EXPECT_EQ(localStamp(older), lstatOf(dest + "locked/sub").st_mtime);
}

TEST_F(Unzip, emptyFileAnd1980DateKeepTheirLocalTime) {
    auto empty = ZipEntry::file("empty.dat", "", 0640);
    // The earliest date a DOS time can hold.
    empty.date = {1980, 1, 1, 0, 0, 0};
    auto big = ZipEntry::file("big.bin", noise(3 << 20, 7), 0644);
    // A July date next to the January one tries summer time as well, where the local zone had it.
    big.date = {1980, 7, 4, 12, 0, 2};
    writeZip(archive, {empty, big});

    ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));

    // Taken before anything reads the file, since reading could change the access time checked
    // below.
    const struct stat e = lstatOf(dest + "empty.dat");
    EXPECT_TRUE(S_ISREG(e.st_mode));
    EXPECT_EQ(0, e.st_size);
    EXPECT_EQ(0640u, e.st_mode & 07777);
    EXPECT_EQ(localStamp(empty.date), e.st_mtime);
    EXPECT_EQ(localStamp(empty.date), e.st_atime);
    EXPECT_EQ(big.data, readFile(dest + "big.bin"));
    EXPECT_EQ(localStamp(big.date), lstatOf(dest + "big.bin").st_mtime);
}

TEST_F(Unzip, existingItemsAtAnEntrysPlaceAreReplacedNotWrittenThrough) {
    writeFile(root + "outside/secret", "untouched");
    fs::create_directories(dest + "slot");                         // empty folder in a file's way
    fs::create_symlink(root + "outside/secret", dest + "cfg");     // link where a file goes
    writeFile(dest + "old.txt", "previous content that is longer"); // older file of the same name
    // A second name for the same file: writing into old.txt in place would change this one too, so
    // the unpack must make a new file.
    fs::create_hard_link(dest + "old.txt", root + "outside/old-link");
    fs::create_symlink(root + "outside", dest + "folder");          // link where a folder goes
    writeZip(archive, {ZipEntry::file("slot", "now a file"), ZipEntry::file("cfg", "mine"),
                       ZipEntry::file("old.txt", "new"), ZipEntry::folder("folder/")});

    ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));

    EXPECT_EQ("now a file", readFile(dest + "slot"));
    EXPECT_TRUE(S_ISREG(lstatOf(dest + "cfg").st_mode));
    EXPECT_EQ("mine", readFile(dest + "cfg"));
    EXPECT_EQ("new", readFile(dest + "old.txt"));
    EXPECT_TRUE(S_ISDIR(lstatOf(dest + "folder").st_mode));
    EXPECT_EQ("untouched", readFile(root + "outside/secret"));
    EXPECT_EQ("previous content that is longer", readFile(root + "outside/old-link"));
}

TEST_F(Unzip, folderThatCannotBeRemovedStopsWithFailToRemoveDirectory) {
    for (const auto& entry : {ZipEntry::file("busy", "x"), ZipEntry::link("busy", "elsewhere")}) {
        SCOPED_TRACE(entry.data);
        // Also makes dest again, which the end of the previous round removed.
        writeFile(dest + "busy/inside.txt", "kept");
        writeZip(archive, {ZipEntry::file("first.txt", "1"), entry, ZipEntry::file("after.txt", "2")});

        EXPECT_EQ(FAIL_TO_REMOVE_DIRECTORY, PatchApply::unzip(archive, dest));

        EXPECT_EQ("kept", readFile(dest + "busy/inside.txt"));
        // first.txt stays, as it was unpacked before the failure; after.txt is never reached.
        EXPECT_EQ((std::set<std::string> {"busy/", "busy/inside.txt", "first.txt"}), tree(dest));
        fs::remove_all(dest);
    }
}

TEST_F(Unzip, damagedEntryFailsAndLeavesNoPartialFile) {
    struct Case {
        const char* what;
        // True stores the bytes as they are, so damage still reads as data and shows up in the
        // checksum alone.
        bool store;
    };
    for (const Case c : {Case {"stored (only the CRC notices)", true}, Case {"deflated", false}}) {
        SCOPED_TRACE(c.what);
        // Text compresses, so a flipped byte lands inside the deflate stream, not in a literal run.
        std::string text;
        for (int i = 0; text.size() < (2u << 20); ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the data\n";
        auto body = c.store ? ZipEntry::file("big.txt", noise(2u << 20, 3)) : ZipEntry::file("big.txt", text);
        body.store = c.store;
        writeZip(archive, {ZipEntry::file("good.txt", "good"), body, ZipEntry::file("after.txt", "never")});
        // The central directory repeats the name after all the data, so the first match is the one
        // needed; 7 is the length of "big.txt".
        const size_t start = findInFile(archive, "big.txt") + 7; // local header name, then the data
        // The damage must fall inside the entry's data: 1 MiB is the middle of the stored 2 MiB,
        // while the deflated text is shorter and needs a smaller offset.
        corruptFile(archive, start + (c.store ? (1u << 20) : 40000), 4);

        EXPECT_EQ(FAIL_TO_READ_ZIP_ITEM, PatchApply::unzip(archive, dest));

        // A partly written big.txt would show up in this set.
        EXPECT_EQ((std::set<std::string> {"good.txt"}), tree(dest));
        fs::remove_all(dest);
    }
}

TEST_F(Unzip, unreadableArchiveIsFailToOpenZipFile) {
    writeFile(archive, "this is not an archive");
    EXPECT_EQ(FAIL_TO_OPEN_ZIP_FILE, PatchApply::unzip(archive, dest));
    EXPECT_EQ(FAIL_TO_OPEN_ZIP_FILE, PatchApply::unzip(root + "missing.zip", dest));
    EXPECT_TRUE(tree(dest).empty());
}

} // namespace
