// hov-publish verify: each fault a launcher would meet in a published CDN folder is found
// and named, and a sound folder passes.
#include "PublishFixture.h"

#include <filesystem>
#include <functional>

using namespace publishtest;
namespace fs = std::filesystem;

namespace {

// Runs the publish tool to build a signed CDN folder, then runs its verify command on that folder
// and checks the exit status and the wording. SetUp leaves game releases 1 to 3 and loader release
// 1 in cdn, with what the tool remembers of them in cdn.state. The table test damages one thing at
// a time, expects status 1 with the right fault count, and puts both folders back before the next
// case. A badly formed call is told apart from a faulty folder by status 2.
class Verify : public PublishTest {
protected:
    // Three signed releases of a game and one of a loader, state beside the CDN folder.
    void SetUp() override {
        PublishTest::SetUp();
        makeDir(path("cdn"));
        ASSERT_EQ(0, runPublish({"keygen", "--public", path("release.pub"), "--secret", path("release.key"),
                                 "--unencrypted"})
                         .status);
        // The second key pair lets one case sign a document with a key that verify is not given.
        ASSERT_EQ(0, runPublish({"keygen", "--public", path("other.pub"), "--secret", path("other.key"),
                                 "--unencrypted"})
                         .status);
        // All three releases share these bytes and differ in data.bin only by its last one. The
        // vN.txt files pile up, so release 3 holds v1.txt, v2.txt and v3.txt.
        const std::string big = randomBytes(200000, 3);
        // The order matters: releasing 3 last is what gives its folder the patches 1-to-3 and
        // 2-to-3 that the cases below cut short or remove.
        for (const std::string v : {"1", "2", "3"}) {
            writeFile(path("game/data.bin"), big + v);
            writeFile(path("game/v" + v + ".txt"), v);
            release("app_game", "game", v);
        }
        // A single loader release has no earlier one to patch from, so its document names just a
        // package and a manifest.
        writeFile(path("loader/Contents/MacOS/DAZav"), "#!/bin/sh\n", 0755);
        release("app_loader", "loader", "1");
    }

    // No --state is passed, so the tool keeps its state in cdn.state beside the folder, the same
    // place verify is pointed at and the cases edit.
    void release(const std::string& component, const std::string& tree, const std::string& version) {
        const RunResult r = runPublish({"release", "--component", component, "--version", version, "--dir",
                                        path(tree), "--cdn", path("cdn"), "--sign-key", path("release.key"),
                                        "--quiet"});
        ASSERT_EQ(0, r.status) << r.output;
    }

    RunResult verify(std::vector<std::string> extra = {}) {
        // --state is joined to its value with an equals sign here and given as two arguments
        // further down, so both spellings are exercised.
        std::vector<std::string> args{"verify", path("cdn"), "--key", path("release.pub"), "--state=" + path("cdn.state")};
        args.insert(args.end(), extra.begin(), extra.end());
        return runPublish(args);
    }
};

TEST_F(Verify, aSoundFolderPassesWithEveryPatchApplied) {
    const RunResult r = verify();
    EXPECT_EQ(0, r.status) << r.output;
    // The six files are the package, manifest and two patches of game release 3 plus the package
    // and manifest of the loader. Files of releases 1 and 2 are not counted.
    EXPECT_NE(r.output.find("2 documents, 6 files checked, 2 patches applied: 0 faults"), std::string::npos)
        << r.output;
}

TEST_F(Verify, eachFaultIsFoundAndNamed) {
    const std::string game = path("cdn/linux/app_game/");
    struct Case {
        const char* fault;
        std::function<void()> damage;
        std::vector<std::string> says;  // every one must appear
        // Messages and faults are counted apart: the patch that does not fit lists two fragments
        // of one message and stays at 1, while the removed loader folder gives two messages and
        // sets 2.
        int faults = 1;
    } cases[] = {
        {"damaged package",
         [&] {
             std::string zip = readFile(game + "3/app_game-3.zip");
             // Flipping one bit keeps the size as it was, so only the checksum can show the
             // damage.
             zip[zip.size() / 2] ^= 1;
             writeFile(game + "3/app_game-3.zip", zip);
         },
         {"linux/app_game/3/app_game-3.zip: its checksum is not the sha256:"}},
        {"manifest changed after release",
         [&] {
             std::string manifest = readFile(game + "3/app_game-3.manifest");
             // Both names are six characters long, so the manifest keeps its size and still reads
             // well; again the checksum has to tell.
             manifest.replace(manifest.find("v3.txt"), 6, "v4.txt");
             writeFile(game + "3/app_game-3.manifest", manifest);
         },
         {"linux/app_game/3/app_game-3.manifest: its checksum is not the sha256:"}},
        {"truncated patch",
         [&] { fs::resize_file(game + "3/app_game-2-to-3.rtp", 10); },
         {"linux/app_game/3/app_game-2-to-3.rtp: 10 bytes, but linux/app_game/update.json says"}},
        {"missing patch",
         [&] { fs::remove(game + "3/app_game-1-to-3.rtp"); },
         {"linux/app_game/update.json: names linux/app_game/3/app_game-1-to-3.rtp (the patch from 1), which is "
          "missing"}},
        {"document naming a missing file",
         [&] { fs::remove_all(path("cdn/linux/app_loader/1")); },
         {"linux/app_loader/update.json: names linux/app_loader/1/app_loader-1.zip (the full package), which is "
          "missing",
          "linux/app_loader/update.json: names linux/app_loader/1/app_loader-1.manifest (the manifest), which is "
          "missing"},
         2},
        {"bad signature",
         [&] {
             // A trailing space leaves the JSON valid but changes the bytes that were signed.
             writeFile(game + "update.json", readFile(game + "update.json") + " ");
         },
         {"linux/app_game/update.json: bad signature"}},
        {"signed by another key",
         [&] {
             // Replaces the loader's release 1 by one that is whole and consistent but signed with
             // the other key, so the signature is the one thing wrong. Its state goes to a folder
             // of its own.
             fs::remove(path("cdn/linux/app_loader/update.json"));
             fs::remove(path("cdn.state/linux/app_loader/history.json"));
             fs::remove_all(path("cdn/linux/app_loader/1"));
             ASSERT_EQ(0, runPublish({"release", "--component", "app_loader", "--version", "1", "--dir",
                                      path("loader"), "--cdn", path("cdn"), "--sign-key", path("other.key"),
                                      "--state", path("elsewhere")})
                              .status);
         },
         {"linux/app_loader/update.json: bad signature"}},
        {"no signature",
         [&] { fs::remove(game + "update.json.minisig"); },
         {"linux/app_game/update.json: no signature linux/app_game/update.json.minisig"}},
        {"patch that does not fit what players have of 2",
         [&] { writeFile(path("cdn.state/linux/app_game/trees/2/data.bin"), "changed after release"); },
         {"linux/app_game/update.json: the patch from 2 (", "does not apply to 2"}},
        {"unreadable document",
         [&] { writeFile(path("cdn/linux/app_loader/update.json"), R"({"update": )"); },
         {"linux/app_loader/update.json: not an update document a launcher can read"}},
    };
    const std::string pristine = path("pristine");
    // fs::copy creates the target directory but not its parent, so pristine has to exist first.
    fs::create_directories(pristine);
    fs::copy(path("cdn"), pristine + "/cdn", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(path("cdn.state"), pristine + "/cdn.state", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        c.damage();
        const RunResult r = verify();
        EXPECT_EQ(1, r.status) << r.output;
        for (const std::string& says : c.says) EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
        // The colon in front keeps 1 from matching the end of 11, and the line break keeps "1
        // fault" from matching a longer word.
        const std::string count = ": " + std::to_string(c.faults) + (c.faults == 1 ? " fault\n" : " faults\n");
        EXPECT_NE(r.output.find(count), std::string::npos) << "only that fault\n" << r.output;
        for (const char* folder : {"cdn", "cdn.state"}) {
            // Copying over the damaged folder would fail on files that exist and would leave
            // behind files a case had added, so the folder goes first.
            fs::remove_all(path(folder));
            fs::copy(pristine + "/" + folder, path(folder), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        // Shows that the restore worked, so a fault in the next case cannot stem from this one.
        ASSERT_EQ(0, verify().status);
    }

    // Without --key nothing is said about signatures; without --state no patch is applied.
    fs::remove(game + "update.json.minisig");
    const RunResult r = runPublish({"verify", "--quiet", path("cdn")});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("", r.output);
}

TEST_F(Verify, badArgumentsAreRefused) {
    // v1.txt exists but holds just the character 1, so it fails as a key and not as a missing
    // file.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"verify"}, {"verify", path("nothing")}, {"verify", path("cdn"), "--key", path("game/v1.txt")},
             {"verify", path("cdn"), "--state", path("nothing")}, {"verify", path("cdn"), "--bogus"}}) {
        const RunResult r = runPublish(args);
        EXPECT_EQ(2, r.status) << r.output;
    }
    // An existing but empty folder is a well-formed call, so it ends in status 1 and not 2.
    fs::remove_all(path("cdn"));
    makeDir(path("cdn"));
    const RunResult r = runPublish({"verify", path("cdn")});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(r.output.find("no update document found"), std::string::npos) << r.output;
}

} // namespace
