/*
 * Checks on real files, in a fresh temporary folder for each test, how items are deleted, renamed
 * over others and given room on the disk. Deleting moves what cannot be unlinked to the first
 * usable of ten names, .delete00 to .delete09, and renaming clears its target the same way before
 * the source moves. The space check creates the folder it is asked about, and the code for a
 * folder that cannot be made depends on the install folder a provider reports. That provider and
 * the collected log lines are shared by the whole process, so the fixture resets them around each
 * test.
 */
#include "FileHelpers.h"
#include "Logger.h"
#include "TestFiles.h"
#include "Util.h"
#include "Util_File.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/statvfs.h>

using namespace Launcher;
namespace fs = std::filesystem;

namespace {

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is written out
    // before the helper under test looks at the file.
    std::ofstream(path, std::ios::binary) << text;
}

std::string get(const std::string& path) { return hovtest::readFile(path); }

// Does not follow links, so a dangling link still counts as there.
bool there(const std::string& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

// Builds the name of an aside slot, with two digits: slot 5 of "x" is "x.delete05". It has to
// match the names that tryToDeleteFile picks.
std::string aside(const std::string& path, int i) {
    char suffix[24];
    std::snprintf(suffix, sizeof(suffix), ".delete%02d", i);
    return path + suffix;
}

// Log lines reach the listeners only; the last one is what a failure wrote.
std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    // The initializer of a static runs once, so the listener is added once however often this is
    // called. A second listener would double each line and break the test that expects exactly
    // one.
    static const bool registered = [] {
        _Util::TSingletone<_Util::Logger>::getInstance().on([](_Util::LogLevel, const char* text) { lines.push_back(text); });
        return true;
    }();
    (void)registered;
    return lines;
}

class LauncherFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path().string() + "/hov-helpers-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and the
        // pattern holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Besides emptying the list, the first call here registers the listener, before a helper
        // can log anything.
        logLines().clear();
    }
    void TearDown() override {
        setLauncherInstallPathProvider(nullptr);
        std::error_code ec;
        // The overload with an error code does not throw, so a failed clean-up cannot end the test
        // run.
        fs::remove_all(root, ec);
    }
    std::string at(const std::string& name) const { return root + "/" + name; }
    std::string root;
};

} // namespace

TEST_F(LauncherFiles, DeleteMovesWhatCannotBeUnlinkedToTheFirstFreeAsideName) {
    // Each case: what stands at path.deleteNN before the call ('d' = a non-empty folder,
    // which cannot be cleared; 'f' = a leftover file, which is cleared), what the item is,
    // the result and the aside slot the item ends in (-1: it went away or stayed).
    struct { const char* name; const char* slots; bool isFolder; RESULT_CODE result; int endsIn; } cases[] = {
        {"file", "", false, SUCCESS, -1},
        {"folder", "", true, SUCCESS, 0},
        {"leftover-file-cleared", "f", true, SUCCESS, 0},
        {"first-five-taken", "ddddd", true, SUCCESS, 5},
        {"mixed", "dfd", true, SUCCESS, 1},
        {"last-free", "ddddddddd", true, SUCCESS, 9},
        {"all-taken", "dddddddddd", true, FAIL_TO_DEL_RESERVE, -1},
        {"all-taken-file-still-unlinks", "dddddddddd", false, SUCCESS, -1},
    };
    for (const auto& c : cases) {
        const std::string path = at(c.name);
        const std::string slots = c.slots;
        // For "dfd" this makes a full folder at .delete00, a file at .delete01 and a full folder
        // at .delete02. The item must then pass over slot 0, clear the file and end as .delete01.
        for (size_t i = 0; i < slots.size(); ++i)
            put(slots[i] == 'd' ? aside(path, int(i)) + "/keep" : aside(path, int(i)), "old");
        put(c.isFolder ? path + "/content" : path, "item");

        EXPECT_EQ(tryToDeleteFile(path.c_str()), c.result) << c.name;
        if (c.result != SUCCESS) {
            // The table expects failure only for a folder, so its content can be read here without
            // asking what the item is.
            EXPECT_EQ(get(path + "/content"), "item") << c.name << ": left in place";
        } else {
            EXPECT_FALSE(there(path)) << c.name;
        }
        if (c.endsIn >= 0) {
            EXPECT_EQ(get(aside(path, c.endsIn) + "/content"), "item") << c.name;
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i] == 'd') {
                // A full slot may hold something still in use, so its content must survive whether
                // or not the item found a place.
                EXPECT_EQ(get(aside(path, int(i)) + "/keep"), "old") << c.name << " slot " << i;
            } else if (int(i) != c.endsIn) {
                EXPECT_FALSE(there(aside(path, int(i)))) << c.name << ": leftover in slot " << i << " cleared";
            }
        }
    }
}

TEST_F(LauncherFiles, DeleteOfNothingSucceeds) {
    // Null is an error, while a path with nothing at it already is in the wanted state and
    // succeeds.
    EXPECT_EQ(tryToDeleteFile(nullptr), FAIL_TO_RENAME_INVALID_DST_PATH);
    EXPECT_EQ(tryToDeleteFile(at("missing").c_str()), SUCCESS);
    fs::create_symlink(at("missing"), at("dangling"));
    EXPECT_EQ(tryToDeleteFile(at("dangling").c_str()), SUCCESS);
    EXPECT_FALSE(there(at("dangling"))) << "a dangling link is cleared too";
    // The link itself was unlinked, not moved aside, so the first slot stays empty.
    EXPECT_FALSE(there(aside(at("dangling"), 0)));
}

TEST_F(LauncherFiles, RenameClearsTheTargetFirst) {
    struct { const char* name; const char* dstKind; RESULT_CODE result; bool srcMoved; } cases[] = {
        {"to-free-name", "", SUCCESS, true},
        {"over-file", "file", SUCCESS, true},
        {"over-folder", "folder", SUCCESS, true},
        {"over-folder-no-aside-left", "blocked", FAIL_TO_DEL_RESERVE, false},
    };
    for (const auto& c : cases) {
        // Each case has its own folder, so the aside names of one case cannot take slots from the
        // next.
        const std::string src = at(std::string(c.name) + "/part"), dst = at(std::string(c.name) + "/final");
        put(src, "new");
        const std::string kind = c.dstKind;
        if (kind == "file") put(dst, "old");
        if (kind == "folder" || kind == "blocked") put(dst + "/content", "old");
        // Fills all ten slots with folders that cannot be cleared. The old target then has nowhere
        // to go, and the rename must give up with both source and target in place.
        if (kind == "blocked")
            for (int i = 0; i < 10; ++i) put(aside(dst, i) + "/keep", "x");

        EXPECT_EQ(tryToRenameFile(src.c_str(), dst.c_str()), c.result) << c.name;
        if (c.srcMoved) {
            EXPECT_EQ(get(dst), "new") << c.name;
            EXPECT_FALSE(there(src)) << c.name;
        } else {
            EXPECT_EQ(get(src), "new") << c.name;
            EXPECT_EQ(get(dst + "/content"), "old") << c.name;
        }
        if (kind == "folder") {
            EXPECT_EQ(get(aside(dst, 0) + "/content"), "old") << "the old folder is set aside";
        }
    }
}

TEST_F(LauncherFiles, RenameChecksTheSourceBeforeTheTarget) {
    put(at("dst"), "old");
    // Both arguments are bad here; the code returned shows that the source is checked first.
    EXPECT_EQ(tryToRenameFile(at("missing").c_str(), nullptr), FAIL_TO_RENAME_NOT_EXIST_SRC_FILE);
    EXPECT_EQ(tryToRenameFile(nullptr, at("dst").c_str()), FAIL_TO_RENAME_NOT_EXIST_SRC_FILE);
    EXPECT_EQ(tryToRenameFile(at("missing").c_str(), at("dst").c_str()), FAIL_TO_RENAME_NOT_EXIST_SRC_FILE);
    // Clearing the target before finding out that the source is missing would have lost the old
    // file with nothing to replace it.
    EXPECT_EQ(get(at("dst")), "old");

    put(at("src"), "new");
    EXPECT_EQ(tryToRenameFile(at("src").c_str(), nullptr), FAIL_TO_RENAME_INVALID_DST_PATH);
    // The target's folder does not exist, so the move itself fails.
    EXPECT_EQ(tryToRenameFile(at("src").c_str(), at("no/such/dst").c_str()), FAIL_TO_RENAME_DST);
    EXPECT_EQ(get(at("src")), "new");
}

TEST_F(LauncherFiles, FreeSpaceMustExceedTheRequiredBytes) {
    const std::string folder = at("storage/sub");
    EXPECT_EQ(checkDiskFreeSpace(folder.c_str(), 0), SUCCESS);
    EXPECT_TRUE(fs::is_directory(folder)) << "the folder is created with its parents";

    // Free space moves with other writers on the machine; retry until a quiet moment.
    bool measured = false;
    for (int attempt = 0; attempt < 100 && !measured; ++attempt) {
        // Emptied on each attempt, so the lines counted below come only from the two checks of the
        // attempt that is accepted.
        logLines().clear();
        const unsigned long long freeBytes = _Util::getDiskFreeSpace(folder);
        const RESULT_CODE exact = checkDiskFreeSpace(folder.c_str(), freeBytes);
        const RESULT_CODE oneLess = checkDiskFreeSpace(folder.c_str(), freeBytes - 1);
        // The two checks are judged only when the figure is the same before and after them;
        // otherwise another writer may have changed the answer in between.
        if (_Util::getDiskFreeSpace(folder) != freeBytes) continue;
        measured = true;
        // The comparison is strict: with N bytes free, asking for N fails and asking for N - 1
        // succeeds.
        EXPECT_EQ(exact, NOT_ENOUGH_DISK_FREE_SPACE);
        EXPECT_EQ(oneLess, SUCCESS);
        // Only the refused check writes a line, so the successful one must not add a second.
        ASSERT_EQ(logLines().size(), 1u);
        EXPECT_EQ(logLines()[0], "Not Enough space " + std::to_string(freeBytes) + " < " + std::to_string(freeBytes) + " : " + folder);
    }
    EXPECT_TRUE(measured) << "free space never held still";
    // No free figure can exceed the largest value of the type, so this is refused on any disk.
    EXPECT_EQ(checkDiskFreeSpace(folder.c_str(), ~0ULL), NOT_ENOUGH_DISK_FREE_SPACE);
    EXPECT_EQ(checkDiskFreeSpace(nullptr, 0), INVALID_PARAM);
    EXPECT_EQ(checkDiskFreeSpace("", 0), INVALID_PARAM);
}

TEST_F(LauncherFiles, FolderThatCannotBeMadeIsBlamedOnItsPlace) {
    // A regular file in the way makes the folder impossible to create.
    put(at("Launcher.App/Contents"), "x");
    const std::string path = at("Launcher.App/Contents/Resources/tmp");
    // The failure is a plain one when the path lies inside the install folder, compared without
    // regard to case, or when that folder is unknown. An install folder elsewhere, or one deeper
    // than the path itself, makes it a storage failure.
    struct { std::string install; RESULT_CODE result; } cases[] = {
        {"", FAIL_TO_CREATE_DIRECTORY},
        {at("launcher.APP"), FAIL_TO_CREATE_DIRECTORY},
        {at("Launcher.App/Contents/Resources/tmp/deeper"), FAIL_TO_INIT_STORAGE},
        {at("Other.app"), FAIL_TO_INIT_STORAGE},
    };
    for (const auto& c : cases) {
        // The provider refers to the current case, so it must be replaced or removed before that
        // case goes out of scope; the next round and the call after the loop do this.
        setLauncherInstallPathProvider([&] { return c.install; });
        EXPECT_EQ(checkDiskFreeSpace(path.c_str(), 0), c.result) << "install at " << c.install;
    }
    setLauncherInstallPathProvider(nullptr);
    EXPECT_EQ(checkDiskFreeSpace(path.c_str(), 0), FAIL_TO_CREATE_DIRECTORY) << "unknown install folder";
    // Unlike a lack of space, a folder that cannot be made is reported by its code alone, without
    // a log line.
    EXPECT_TRUE(logLines().empty());
}
