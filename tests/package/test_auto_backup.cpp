/*
 * Checks that chosen items of an install folder survive work that empties or replaces it. Each
 * test fills the folder, lets a TAutoBackupPath move items into a backup folder, changes the
 * install folder and looks at what comes back, either through an explicit rollBack or when the
 * object goes out of scope. The failure cases put a plain file where a folder is needed, and
 * expect the item to stay in one of the two places.
 */
#include "AutoBackupPath.h"
#include "ZipFixture.h"

#include <filesystem>

using namespace Launcher;
using namespace ziptest;
namespace fs = std::filesystem;

namespace {

class AutoBackup : public ZipTest {
protected:
    void SetUp() override {
        // Must come first: root is empty until the base class has made the scratch folder.
        ZipTest::SetUp();
        install = root + "install/";
        // Lies outside the install folder, so that emptying that folder cannot take the backup
        // with it.
        backupDir = root + "tmp/backup/";
    }
    std::string install, backupDir;
};

TEST_F(AutoBackup, keptItemsSurviveAnEmptiedAndRefilledFolder) {
    writeFile(install + "KX.Storage/save.dat", "progress");
    writeFile(install + "windows/layout.ini", "user layout");
    writeFile(install + "game.bin", "old game");
    {
        // Lives only in this block; leaving it is what brings the items back, as no rollBack is
        // called.
        TAutoBackupPath<std::string> keep(install, backupDir);
        EXPECT_EQ(2u, keep.backup({"KX.Storage", "windows", ".rum"})) << ".rum does not exist";
        // The kept items were moved, not copied, so only the item that was not named is left.
        EXPECT_EQ((std::set<std::string> {"game.bin"}), tree(install));

        // The work in between: the folder emptied and refilled with a package of its own "windows".
        fs::remove_all(install);
        writeFile(install + "game.bin", "new game");
        writeFile(install + "windows/from-package.ini", "package");
    }
    // The package's windows/from-package.ini is gone: a restored folder replaces the new one of
    // the same name and is not merged into it.
    EXPECT_EQ((std::set<std::string> {"KX.Storage/", "KX.Storage/save.dat", "game.bin", "windows/", "windows/layout.ini"}),
              tree(install));
    EXPECT_EQ("progress", readFile(install + "KX.Storage/save.dat"));
    EXPECT_EQ("new game", readFile(install + "game.bin"));
    EXPECT_TRUE(tree(backupDir).empty());
}

TEST_F(AutoBackup, nestedItemGoesBackIntoAReplacedParent) {
    writeFile(install + "Contents/Resources/configs/a.json", "{}");
    writeFile(install + "Contents/Resources/proxyrun", "tool");
    TAutoBackupPath<std::string> keep(install, backupDir);
    ASSERT_EQ(2u, keep.backup({"Contents/Resources/configs", "Contents/Resources/proxyrun"}));

    fs::remove_all(install + "Contents");
    // The new Contents has no Resources folder, so the roll-back has to create the parent again,
    // and must leave this new file alone.
    writeFile(install + "Contents/MacOS/HOV.launcher", "new");

    EXPECT_TRUE(keep.rollBack());
    EXPECT_EQ("{}", readFile(install + "Contents/Resources/configs/a.json"));
    EXPECT_EQ("tool", readFile(install + "Contents/Resources/proxyrun"));
    EXPECT_EQ("new", readFile(install + "Contents/MacOS/HOV.launcher"));
    // Restored items leave the set, so nothing is left to be moved a second time when the object
    // is destroyed.
    EXPECT_TRUE(keep.backed().empty());
}

TEST_F(AutoBackup, itemThatCannotBeMovedStaysWhereItIs) {
    writeFile(install + "ok.txt", "ok");
    writeFile(install + "sub/item.txt", "item");
    // A file where the backup needs a folder: "sub/item.txt" cannot be set aside.
    writeFile(backupDir + "sub", "in the way");
    {
        TAutoBackupPath<std::string> keep(install, backupDir);
        EXPECT_EQ(1u, keep.backup({"ok.txt", "sub/item.txt"}));
        EXPECT_EQ((std::set<std::string> {"ok.txt"}), keep.backed());
        EXPECT_EQ((std::set<std::string> {"sub/", "sub/item.txt"}), tree(install));
        // The old file must win over this one when the block ends.
        writeFile(install + "ok.txt", "replaced by the work");
    }
    EXPECT_EQ("ok", readFile(install + "ok.txt"));
    EXPECT_EQ("item", readFile(install + "sub/item.txt"));
}

TEST_F(AutoBackup, itemThatCannotGoBackStaysInTheBackup) {
    writeFile(install + "sub/item.txt", "item");
    TAutoBackupPath<std::string> keep(install, backupDir);
    ASSERT_EQ(1u, keep.backup({"sub/item.txt"}));
    fs::remove_all(install + "sub");
    // A plain file named sub prevents the folder sub from being created for the item.
    writeFile(install + "sub", "a file where the folder was");

    EXPECT_FALSE(keep.rollBack());
    EXPECT_EQ("item", readFile(backupDir + "sub/item.txt"));
    // The item stays listed, which is what lets the second rollBack below find it once the
    // obstacle is removed.
    EXPECT_EQ((std::set<std::string> {"sub/item.txt"}), keep.backed());

    fs::remove(install + "sub");
    EXPECT_TRUE(keep.rollBack()) << "a later roll-back finishes the job";
    EXPECT_EQ("item", readFile(install + "sub/item.txt"));
}

TEST_F(AutoBackup, withoutBackupFolderNothingMoves) {
    writeFile(install + "windows/a", "a");
    TAutoBackupPath<std::string> keep(install, "");
    EXPECT_EQ(0u, keep.backup({"windows"}));
    EXPECT_EQ((std::set<std::string> {"windows/", "windows/a"}), tree(install));
    // A roll-back with nothing set aside counts as a success.
    EXPECT_TRUE(keep.rollBack());
}

} // namespace
