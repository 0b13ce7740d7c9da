/*
 * Checks the path and file helpers of Util_File.h against a real file system. The disk tests run
 * on the TempFolder fixture, which makes a new folder for the test and deletes it afterwards. A
 * test lays down its starting state with put(), calls the helper, then looks at the outcome with
 * get(), there() and listing(), so the helper's own return value is not the only evidence. Tests
 * that need two file systems ask otherDevice() for a second folder and are skipped when there is
 * none.
 */
#include "TestFiles.h"
#include "Util_File.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace _Util;
namespace fs = std::filesystem;

namespace {

// An ofstream creates no folders, so the parents are made first. The stream is a temporary that
// closes at the end of the statement, so the text is in the file by the time put() returns. An
// existing file is truncated.
void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string get(const std::string& path) { return hovtest::readFile(path); }

// symlink_status() looks at the link itself, so a dangling link counts as there; fs::exists()
// would follow it and say no.
bool there(const std::string& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

// Names in a folder, sorted, to show that nothing was left behind.
std::string listing(const std::string& folder) {
    std::vector<std::string> names;
    // The iterator yields entries in no fixed order, hence the sort below. It includes names that
    // begin with a dot and throws when the folder is missing.
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    // Each name is followed by a blank: files "a" and "b" give "a b " and an empty folder gives
    // "". The expected strings in the tests need that last blank.
    for (const auto& n : names) out += n + " ";
    return out;
}

// Owns up to two folders: root for the test, and shm once otherDevice() has made it. GoogleTest
// builds a new fixture object for each test, so both names start out empty.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override { root = makeTemp(fs::temp_directory_path().string()); }
    void TearDown() override {
        // An empty name means that the folder was not made and must not reach remove_all(). The
        // error_code form keeps a failed removal from throwing out of the teardown.
        for (const auto& r : {root, shm}) {
            std::error_code ec;
            if (!r.empty()) fs::remove_all(r, ec);
        }
    }
    static std::string makeTemp(const std::string& base) {
        std::string pattern = base + "/hov-file-XXXXXX";
        // mkdtemp() overwrites the six X in place, so it needs a writable buffer, and afterwards
        // pattern holds the real name. On failure the result is empty.
        return ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    std::string at(const std::string& name) const { return root + "/" + name; }
    // A folder on another file system than `root`, or empty when there is none.
    std::string otherDevice() {
        struct stat a {}, b {};
        // Different st_dev values mean different file systems, between which a plain rename()
        // fails with EXDEV. That is the situation the callers want to provoke.
        if (::stat("/dev/shm", &b) != 0 || ::stat(root.c_str(), &a) != 0 || a.st_dev == b.st_dev) return {};
        // The name is stored in shm as it is returned, so TearDown() deletes the folder. If
        // mkdtemp() fails, the result is empty and the caller skips its test as well.
        return shm = makeTemp("/dev/shm");
    }
    std::string root, shm;
};

} // namespace

TEST(PathText, ParentAndFileNameSplitOnEitherSeparator) {
    // The parent keeps its separator, and one trailing separator stays with the name: "a/b/"
    // splits into "a/" and "b/". Asking getFileName() to trim turns that "b/" into "b". Either
    // kind of slash splits, whichever comes last.
    struct { const char* path; const char* parent; const char* name; const char* trimmedName; } cases[] = {
        {"a/b/c", "a/b/", "c", "c"},
        {"a/b/", "a/", "b/", "b"},
        {"/x", "/", "x", "x"},
        {"/", "/", "", ""},
        {"//", "/", "/", ""},
        {"abc", "", "abc", "abc"},
        {"x", "", "x", "x"},
        {"", "", "", ""},
        {"a\\b", "a\\", "b", "b"},
        {"a\\b/c", "a\\b/", "c", "c"},
        {"a/b\\", "a/", "b\\", "b"},
        {"a//", "a/", "/", "a"},
        {"C:\\dir\\file.txt", "C:\\dir\\", "file.txt", "file.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getParentPath(std::string(c.path)), c.parent) << c.path;
        // The std::string and the C string overload must give the same answer.
        EXPECT_EQ(getParentPath(c.path), c.parent) << c.path;
        EXPECT_EQ(getFileName(c.path), c.name) << c.path;
        EXPECT_EQ(getFileName(std::string(c.path), true), c.trimmedName) << c.path;
    }
    EXPECT_EQ(getParentPath(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(getFileName(static_cast<const char*>(nullptr)), "");
    // The second argument lists the characters that count as separators. With none nothing is
    // found, and with "/" alone the backslash in "a/b\\c" is an ordinary character, so the result
    // is index 1 and not 3.
    EXPECT_EQ(findParentPathPos("a/b", ""), std::string::npos);
    EXPECT_EQ(findParentPathPos("a\\b", "/"), std::string::npos);
    EXPECT_EQ(findParentPathPos("a/b\\c", "/"), 1u);
    // Both kinds of slash are cut from the end in any mix, while inner ones stay.
    EXPECT_EQ(trimSlashes("a/\\/"), "a");
    EXPECT_EQ(trimSlashes("/"), "");
    EXPECT_EQ(trimSlashes("a/b"), "a/b");
}

TEST(PathText, ModuleNameIsTheFolderOfThisProgram) {
    // The kernel keeps /proc/self/exe as a link to the running program. parent_path() drops the
    // final slash that getModuleName() returns, so it is added back before comparing.
    const std::string expected = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(getModuleName(), expected);
}

TEST_F(TempFolder, NullPathsFailWithoutTouchingTheDisk) {
    const std::string cwd = fs::current_path().string();
    // A usable path for the other argument of the two-path helpers. The listing and current folder
    // checks at the end would show a helper that acted on it before noticing the null.
    const std::string p = at("p");
    EXPECT_FALSE(exists(nullptr));
    EXPECT_FALSE(existsDirectory(nullptr));
    EXPECT_FALSE(createDirectory(nullptr));
    EXPECT_FALSE(forceDirectory(nullptr));
    EXPECT_FALSE(createSymLink(nullptr, p.c_str()));
    EXPECT_FALSE(createSymLink(p.c_str(), nullptr));
    // The _Util:: qualifier picks the helper over the C library function of the same name.
    EXPECT_FALSE(_Util::chdir(nullptr));
    EXPECT_FALSE(renameFile(nullptr, p.c_str()));
    EXPECT_FALSE(renameFile(p.c_str(), nullptr));
    EXPECT_FALSE(removeFile(nullptr));
    EXPECT_FALSE(replaceFile(nullptr, p.c_str()));
    EXPECT_FALSE(replaceFile(p.c_str(), nullptr));
    EXPECT_FALSE(removeDirectory(nullptr));
    EXPECT_FALSE(cleanDirectory(nullptr));
    EXPECT_EQ(_Util::fopen(nullptr, FMODE_WRITE), nullptr);
    // The casts choose the overload; a bare nullptr would fit both pointer types and not compile.
    EXPECT_EQ(fileSize(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(fileSize(static_cast<FILE*>(nullptr)), 0u);
    EXPECT_FALSE(writeFile("text", nullptr));
    EXPECT_EQ(getDiskFreeSpace(nullptr), 0u);
    EXPECT_EQ(listing(root), "");
    EXPECT_EQ(fs::current_path().string(), cwd);
}

TEST_F(TempFolder, ExistenceFollowsLinks) {
    put(at("file"), "x");
    fs::create_directory(at("dir"));
    fs::create_symlink(at("dir"), at("to-dir"));
    fs::create_symlink(at("missing"), at("dangling"));
    // A link is judged by its target: "to-dir" counts as a folder, while "dangling" does not exist
    // although the link itself is there.
    struct { std::string path; bool exists, folder; } cases[] = {
        {at("file"), true, false}, {at("dir"), true, true}, {at("to-dir"), true, true},
        {at("dangling"), false, false}, {at("missing"), false, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exists(c.path), c.exists) << c.path;
        EXPECT_EQ(existsDirectory(c.path), c.folder) << c.path;
    }
}

TEST_F(TempFolder, ForceDirectoryCreatesEveryMissingLevel) {
    const std::string deep = at("a/b/c");
    EXPECT_FALSE(createDirectory(deep)) << "createDirectory makes one level only";
    EXPECT_TRUE(forceDirectory(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    // A trailing slash or an already existing folder is no error, for createDirectory() below as
    // well.
    EXPECT_TRUE(forceDirectory(deep + "/"));
    EXPECT_TRUE(createDirectory(deep));

    put(at("file"), "x");
    EXPECT_FALSE(forceDirectory(at("file/sub/more"))) << "a path through a regular file";
    // Something exists under this name, but it is a regular file, so this must not pass as
    // "already there".
    EXPECT_FALSE(createDirectory(at("file")));
    EXPECT_FALSE(forceDirectory(""));
    EXPECT_FALSE(forceDirectory("hov-no-such-top-folder/sub")) << "a relative path's top has no parent to create it in";
    // The name is relative, so this looks in the current folder and not below root.
    EXPECT_FALSE(there("hov-no-such-top-folder"));
}

TEST_F(TempFolder, SymLinksAndCurrentFolder) {
    // The link stores the text as given, so the target may be relative and need not exist.
    EXPECT_TRUE(createSymLink("target/elsewhere", at("link")));
    EXPECT_EQ(fs::read_symlink(at("link")).string(), "target/elsewhere");
    EXPECT_FALSE(createSymLink("other", at("link"))) << "the link path is taken";
    EXPECT_FALSE(createSymLink("", at("link2")));

    const fs::path before = fs::current_path();
    put(at("file"), "x");
    // A result of true does not prove that the folder changed: for a regular file or a missing
    // path the helper reports success and the current folder stays as it was.
    EXPECT_TRUE(_Util::chdir(at("file")));
    EXPECT_TRUE(_Util::chdir(at("missing")));
    EXPECT_EQ(fs::current_path(), before);
    fs::create_directory(at("dir"));
    EXPECT_TRUE(_Util::chdir(at("dir")));
    EXPECT_EQ(fs::current_path(), fs::path(at("dir")));
    // The current folder belongs to the whole process. Without this step later tests would run in
    // a folder that TearDown() has deleted.
    fs::current_path(before);
}

TEST_F(TempFolder, RemoveFileLeavesNothingOrReportsIt) {
    put(at("file"), "x");
    put(at("dir/inner"), "x");
    fs::create_symlink(at("missing"), at("dangling"));
    fs::create_symlink(at("dir"), at("to-dir"));
    // A name that was never there counts as removed, and a real folder is refused. A link is
    // unlinked whether it dangles or leads to a folder.
    struct { std::string path; bool result, gone; } cases[] = {
        {at("never"), true, true},
        {at("file"), true, true},
        {at("dir"), false, false},
        {at("dangling"), true, true},
        {at("to-dir"), true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removeFile(c.path), c.result) << c.path;
        // there() is needed here because fs::exists() would call the dangling link gone even if it
        // had not been removed.
        EXPECT_EQ(!there(c.path), c.gone) << c.path;
    }
    EXPECT_EQ(get(at("dir/inner")), "x") << "the link went, not its target";
}

TEST_F(TempFolder, RenameMovesButNeverOverwrites) {
    put(at("src"), "new");
    put(at("dst"), "old");
    // A plain rename() would silently overwrite the file "dst". The helper has to refuse, with
    // both files left as they were.
    EXPECT_FALSE(renameFile(at("src"), at("dst")));
    EXPECT_EQ(get(at("src")), "new");
    EXPECT_EQ(get(at("dst")), "old");
    EXPECT_FALSE(renameFile(at("missing"), at("other")));
    EXPECT_FALSE(renameFile(at("src"), ""));

    put(at("tree/a/b"), "deep");
    EXPECT_TRUE(renameFile(at("tree"), at("moved")));
    EXPECT_EQ(get(at("moved/a/b")), "deep");
    EXPECT_FALSE(there(at("tree")));
}

TEST_F(TempFolder, RenameAcrossFileSystemsCopiesThenRemovesTheSource) {
    const std::string other = otherDevice();
    if (other.empty()) GTEST_SKIP() << "no second file system";
    put(other + "/tree/a/b", "deep");
    // The link must arrive as a link with the same text "a/b". Following it while copying would
    // leave a second file with the content "deep" instead.
    fs::create_symlink("a/b", other + "/tree/link");
    put(at("taken"), "old");
    // The rule against overwriting holds across file systems too, and it must be applied before
    // anything is copied over "taken".
    EXPECT_FALSE(renameFile(other + "/tree", at("taken")));
    EXPECT_EQ(get(at("taken")), "old");

    EXPECT_TRUE(renameFile(other + "/tree", at("tree")));
    EXPECT_EQ(get(at("tree/a/b")), "deep");
    EXPECT_EQ(fs::read_symlink(at("tree/link")).string(), "a/b");
    EXPECT_FALSE(there(other + "/tree"));
    // Only the two expected items are there, so no partial copy was left beside them under another
    // name.
    EXPECT_EQ(listing(root), "taken tree ");
}

TEST_F(TempFolder, ReplaceSwapsAnyItemIntoPlace) {
    // Describes one pairing of source and target. dstIsTree has no effect when dstExists is false.
    struct Case { const char* name; bool srcIsTree, dstIsTree, dstExists; };
    const Case cases[] = {
        {"file-over-file", false, false, true},
        {"tree-over-tree", true, true, true},
        {"tree-over-file", true, false, true},
        {"file-over-tree", false, true, true},
        {"file-to-missing", false, false, false},
        {"tree-to-missing", true, false, false},
    };
    for (const auto& c : cases) {
        // Each case has its own base folder. "deep/er" is created by put() only when the target
        // exists, so in the two "missing" cases replaceFile() has to make the target's parent
        // folders itself.
        const std::string base = at(c.name), src = base + "/src", dst = base + "/deep/er/dst";
        put(c.srcIsTree ? src + "/new/inner" : src, "new");
        if (c.dstExists) {
            // The old tree shares no name with the new one. If the trees were merged instead of
            // swapped, the listing below would read "new old other " and not "new ".
            if (c.dstIsTree) { put(dst + "/old/inner", "old"); put(dst + "/other", "old"); }
            else put(dst, "old");
        }
        EXPECT_TRUE(replaceFile(src, dst)) << c.name;
        EXPECT_EQ(get(c.srcIsTree ? dst + "/new/inner" : dst), "new") << c.name;
        if (c.srcIsTree) {
            EXPECT_EQ(listing(dst), "new ") << c.name << ": only the new item's content";
        }
        EXPECT_FALSE(there(src)) << c.name;
        EXPECT_EQ(listing(base + "/deep/er"), "dst ") << c.name << ": nothing set aside is left";
    }
}

TEST_F(TempFolder, ReplaceOfAnItemWithItselfKeepsIt) {
    put(at("dir/inner"), "x");
    EXPECT_TRUE(replaceFile(at("dir"), at("dir")));
    // The same folder in another spelling, which a plain comparison of the two strings would miss.
    // Clearing the target first would destroy the source here.
    EXPECT_TRUE(replaceFile(at("dir"), at("dir/")));
    EXPECT_EQ(get(at("dir/inner")), "x");
}

TEST_F(TempFolder, FailedReplaceLeavesTheOldItem) {
    // A folder cannot take the place of something inside itself.
    put(at("outer/keep"), "outer");
    put(at("outer/inner/old"), "old");
    // This move can never succeed, so both the source and the old target must be whole and under
    // their own names afterwards, with nothing extra in "outer".
    EXPECT_FALSE(replaceFile(at("outer"), at("outer/inner")));
    EXPECT_EQ(get(at("outer/inner/old")), "old");
    EXPECT_EQ(get(at("outer/keep")), "outer");
    EXPECT_EQ(listing(at("outer")), "inner keep ");

    // The target's folder cannot be made: a regular file is in the way.
    put(at("src"), "new");
    put(at("blocker"), "b");
    EXPECT_FALSE(replaceFile(at("src"), at("blocker/dst")));
    EXPECT_EQ(get(at("src")), "new");
    // With no source to put in its place, the existing target must stay.
    EXPECT_FALSE(replaceFile(at("missing"), at("blocker")));
    EXPECT_EQ(get(at("blocker")), "b");
}

TEST_F(TempFolder, ReplaceWithoutAtomicSwapRestoresOnFailure) {
    put(at("src/new"), "new");
    put(at("dst/old"), "old");
    // Called directly, so this way of replacing is covered whichever one replaceFile() takes.
    EXPECT_TRUE(_fs::replaceViaAside(at("src").c_str(), at("dst").c_str()));
    EXPECT_EQ(listing(at("dst")), "new ");
    // "src" has moved away and the old "dst" is not left under another name.
    EXPECT_EQ(listing(root), "dst ");

    put(at("dst/sub/old"), "old");
    // A folder cannot move into its own subfolder, so the replacement fails and "dst/sub" must be
    // back in place with its content. A name left over from setting it aside would show up in the
    // listings below.
    EXPECT_FALSE(_fs::replaceViaAside(at("dst").c_str(), at("dst/sub").c_str()));
    EXPECT_EQ(get(at("dst/sub/old")), "old");
    EXPECT_EQ(listing(root), "dst ");
    EXPECT_EQ(listing(at("dst")), "new sub ");
}

TEST_F(TempFolder, ReplaceAcrossFileSystems) {
    const std::string other = otherDevice();
    if (other.empty()) GTEST_SKIP() << "no second file system";
    put(other + "/src/new", "new");
    // The link text is relative, so after the move it leads to the "new" that was copied along.
    // Reading "dst/link" therefore works although the source is gone.
    fs::create_symlink("new", other + "/src/link");
    put(at("dst/old/inner"), "old");
    EXPECT_TRUE(replaceFile(other + "/src", at("dst")));
    EXPECT_EQ(listing(at("dst")), "link new ");
    EXPECT_EQ(get(at("dst/link")), "new");
    EXPECT_FALSE(there(other + "/src"));
    // A copy staged next to the target would still be visible here.
    EXPECT_EQ(listing(root), "dst ");
}

TEST_F(TempFolder, RemoveDirectoryNeverFollowsLinks) {
    put(at("outside/file"), "keep");
    put(at("outside/dir/file"), "keep");
    put(at("tree/a/b/file"), "x");
    // Three links at different depths lead to a file, to a folder and to the parent of both. A
    // removal that followed one of them would delete something below "outside".
    fs::create_symlink(at("outside/file"), at("tree/a/to-file"));
    fs::create_symlink(at("outside/dir"), at("tree/a/b/to-dir"));
    fs::create_symlink(at("outside"), at("tree/to-outside"));
    EXPECT_TRUE(removeDirectory(at("tree")));
    EXPECT_FALSE(there(at("tree")));
    EXPECT_EQ(get(at("outside/file")), "keep");
    EXPECT_EQ(get(at("outside/dir/file")), "keep");

    fs::create_symlink(at("outside"), at("link"));
    // The system resolves "link/" to the folder behind the link. The helper has to drop the slash
    // and remove the link alone.
    EXPECT_TRUE(removeDirectory(at("link/")));
    EXPECT_FALSE(there(at("link")));
    EXPECT_EQ(listing(at("outside")), "dir file ");

    EXPECT_TRUE(removeDirectory(at("missing")));
    // True means that no folder is left under this name, not that something was deleted: a missing
    // path and a regular file both give true, and the file stays.
    EXPECT_TRUE(removeDirectory(at("outside/file")));
    EXPECT_EQ(get(at("outside/file")), "keep") << "a file is no folder to remove";
}

TEST_F(TempFolder, CleanDirectoryEmptiesButKeeps) {
    fs::create_directory(at("empty"));
    EXPECT_TRUE(cleanDirectory(at("empty")));
    EXPECT_TRUE(fs::is_directory(at("empty")));

    put(at("outside/file"), "keep");
    put(at("full/a/b"), "x");
    // Names beginning with a dot are content like any other and must go too.
    put(at("full/.hidden"), "x");
    fs::create_symlink(at("outside"), at("full/link"));
    EXPECT_TRUE(cleanDirectory(at("full/")));
    EXPECT_EQ(listing(at("full")), "");
    EXPECT_EQ(get(at("outside/file")), "keep");

    // A missing folder is not created, and a regular file is neither emptied nor deleted; both
    // calls still report success.
    EXPECT_TRUE(cleanDirectory(at("missing")));
    EXPECT_TRUE(cleanDirectory(at("outside/file")));
    EXPECT_EQ(get(at("outside/file")), "keep");
}

// A package may ship read-only folders; their owner must still be able to empty and remove
// them, while a read-only folder outside, reached through a link, keeps its mode and files.
// Runs as nobody (a child process) when the test runs as root, where permissions hide.
TEST_F(TempFolder, ReadOnlyFoldersAreEmptiedByTheirOwnerWithoutFollowingLinks) {
    put(at("outside/file"), "keep");
    put(at("game/ro/a"), "x");
    put(at("game/ro/sealed/b"), "x");
    put(at("game/ro.txt"), "x");
    put(at("tree/ro/c"), "x");
    fs::create_symlink(at("outside"), at("game/ro/to-outside"));
    ::chmod(at("game/ro/sealed").c_str(), 0);
    // Mode 0555 lets a folder be listed and entered but forbids deleting its entries, and "sealed"
    // with mode 0 cannot even be listed. The content has to be in place before this, because an
    // ordinary owner could add nothing afterwards.
    for (const char* folder : {"outside", "game/ro", "tree/ro", "tree", "game"}) ::chmod(at(folder).c_str(), 0555);
    if (::geteuid() == 0) {
        // lchown() changes a link itself and not what it leads to. The iterator does not yield
        // root, which therefore gets its own call below.
        for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), 65534, 65534);
        ::chown(root.c_str(), 65534, 65534);
    }

    // Giving up root cannot be undone, so a child process does it and the parent keeps its rights.
    // The child ends with _exit(), so it neither returns into GoogleTest nor flushes output
    // buffers copied from the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The user is switched last, since after setuid() the process may no longer change its
        // groups. Status 9 cannot be mistaken for a failure count, which is 2 at most.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(9);
        int failures = 0;
        failures += !cleanDirectory(at("game"));
        failures += !removeDirectory(at("tree"));
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 9) << "cannot switch to the user nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(listing(at("game")), "");
    EXPECT_FALSE(there(at("tree")));
    EXPECT_EQ(get(at("outside/file")), "keep");
    struct stat st {};
    ASSERT_EQ(::stat(at("outside").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. An unchanged 0555 shows that no
    // chmod went through the link. The mode is then relaxed so that TearDown() can delete the
    // content as an ordinary user.
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    ::chmod(at("outside").c_str(), 0755);
}

TEST_F(TempFolder, FileSizeKeepsTheStreamPosition) {
    put(at("ten"), "0123456789");
    put(at("empty"), "");
    // The start, middle and end of a file and an empty file: measuring may move the position, but
    // must put it back.
    struct { const char* name; long position; unsigned long long size; } cases[] = {
        {"ten", 0, 10}, {"ten", 4, 10}, {"ten", 10, 10}, {"empty", 0, 0},
    };
    for (const auto& c : cases) {
        FilePtr file(_Util::fopen(at(c.name), FMODE_READ));
        ASSERT_TRUE(file);
        ASSERT_EQ(std::fseek(file, c.position, SEEK_SET), 0);
        EXPECT_EQ(fileSize(file.get()), c.size) << c.name << " @" << c.position;
        EXPECT_EQ(std::ftell(file), c.position) << c.name;
        EXPECT_EQ(file.size(), c.size);
    }
    EXPECT_EQ(fileSize(at("ten")), 10u);
    EXPECT_EQ(fileSize(at("missing")), 0u);
    fs::create_directory(at("dir"));
    // stat() may report a size for a folder too, but here only files count.
    EXPECT_EQ(fileSize(at("dir")), 0u);

    FilePtr out(_Util::fopen(at("growing"), FMODE_WRITE));
    std::fputs("abc", out);
    EXPECT_EQ(out.size(), 3u) << "bytes still buffered count";
}

TEST_F(TempFolder, OpenModesAndTruncation) {
    put(at("f"), "0123456789");
    { FilePtr f(_Util::fopen(at("f"), FMODE_APPEND)); std::fputs("ab", f); }
    // The FilePtr above lives in its own block, so it is closed and its bytes are written before
    // the file is read here.
    EXPECT_EQ(get(at("f")), "0123456789ab");
    {
        FilePtr f(_Util::fopen(at("f"), FMODE_READ));
        ASSERT_TRUE(f);
        EXPECT_NE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, 0) << "not inherited by started programs";
    }
    { FilePtr f(_Util::fopen(at("f"), FMODE_WRITE)); }
    EXPECT_EQ(get(at("f")), "");
    // A value outside the modes used in this test must open nothing.
    EXPECT_EQ(_Util::fopen(at("f"), static_cast<FMODE>(4)), nullptr);
    {
        // Appends, and what is there can be read back (a download hashing its kept part).
        put(at("f"), "kept");
        FilePtr f(_Util::fopen(at("f"), FMODE_APPEND_READ));
        std::fputs("+new", f);
        // pread() below works on the descriptor and does not see the stream's buffer, so "+new"
        // has to be flushed first. The 4 bytes kept and the 4 added make the 8 that are read from
        // offset 0.
        std::fflush(f);
        char back[8] = {};
        EXPECT_EQ(::pread(::fileno(f), back, 8, 0), 8);
        EXPECT_EQ(std::string(back, 8), "kept+new");
    }
    EXPECT_EQ(_Util::fopen(at("missing"), FMODE_READ), nullptr);

    for (FMODE mode : {FMODE_WRITE, FMODE_APPEND, FMODE_APPEND_READ}) {
        FilePtr f(_Util::fopen(at("t"), mode));
        std::fputs("0123456789", f);
        // The ten digits are cut to "0123" and "xy" follows, which makes 6 bytes. In write mode a
        // position left at 10 would fill bytes 4 to 9 with zeros.
        EXPECT_TRUE(f.setEOF(4));
        EXPECT_EQ(f.size(), 4u);
        std::fputs("xy", f);
        EXPECT_TRUE(f.close());
        EXPECT_EQ(get(at("t")), "0123xy") << "writing on after a cut leaves no gap, mode " << mode;
        // The append modes do not truncate, so the next round needs the file gone to start from
        // nothing.
        fs::remove(at("t"));
    }
}

TEST(FilePtrHolder, OwnsOneFileAtATime) {
    FilePtr empty;
    // A holder without a file cannot set an end and has size 0, but closing it counts as success.
    EXPECT_FALSE(empty.setEOF(0));
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.close());

    FilePtr a(std::tmpfile());
    ASSERT_TRUE(a);
    // Moving has to empty the source, otherwise two holders would close the same file.
    FilePtr b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    FilePtr c(std::tmpfile());
    // Here c already holds a file of its own, so the assignment has an old file to deal with as
    // well as a new one.
    c = std::move(b);
    EXPECT_TRUE(c);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c.close());
    EXPECT_FALSE(c);
    EXPECT_TRUE(c.close());
}

TEST_F(TempFolder, WriteFileReplacesContentWhole) {
    const std::string path = at("x/y/z.json");
    EXPECT_TRUE(writeFile("a longer first text", path));
    // The second text is shorter than the first, so any part of the old content left behind would
    // show after "short".
    EXPECT_TRUE(writeFile("short", path));
    EXPECT_EQ(get(path), "short");
    EXPECT_TRUE(writeFile("", path));
    EXPECT_EQ(get(path), "");
    // No temporary file may remain beside the finished one.
    EXPECT_EQ(listing(at("x/y")), "z.json ");

    EXPECT_FALSE(writeFile(nullptr, at("p/q/file")));
    EXPECT_TRUE(fs::is_directory(at("p/q"))) << "folders are made before the text is looked at";
    EXPECT_FALSE(there(at("p/q/file")));

    put(at("dir/inner"), "keep");
    // A folder is never replaced by a file, and the failed attempt leaves no temporary file in it
    // or beside it. The "p" in the listing of root comes from the null text call above.
    EXPECT_FALSE(writeFile("text", at("dir")));
    EXPECT_EQ(listing(at("dir")), "inner ");
    EXPECT_EQ(listing(root), "dir p x ");
    EXPECT_FALSE(writeFile("text", at("dir/inner/file"))) << "a path through a regular file";
}

TEST_F(TempFolder, ReadFileUpToALimit) {
    std::string big(40000, 'x');
    // A different letter every 997 bytes makes a skipped or repeated block visible, which a run of
    // equal bytes would hide. At i = 997 the remainder is 9, which gives 'j'.
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    put(at("big"), big);
    put(at("small"), "small");
    fs::create_directories(at("folder"));
    // The limits cut the file short, match its size exactly (5 for "small"), exceed it, or are 0.
    // A missing file and a folder read as empty text.
    struct Case {
        const char* name;
        size_t limit;
        std::string want;
    } cases[] = {
        {"big", 100, big.substr(0, 100)},        {"big", 20000, big.substr(0, 20000)},
        {"big", 1 << 20, big},                   {"big", 0, ""},
        {"small", 1 << 20, "small"},             {"small", 5, "small"},
        {"missing", 1 << 20, ""},                {"folder", 1 << 20, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(readFileUpTo(at(c.name), c.limit), c.want) << c.name << " " << c.limit;
}

TEST_F(TempFolder, FreeSpaceOfTheHoldingFileSystem) {
    EXPECT_GT(getDiskFreeSpace(root), 0u);
    // A path that does not exist gives 0, the same answer as a null path.
    EXPECT_EQ(getDiskFreeSpace(at("missing")), 0u);
}
