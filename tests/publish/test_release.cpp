// hov-publish release: a CDN folder the launcher's own code reads and installs from.
#include "PatchApplyRTP.h"
#include "PatchApplyZIP.h"
#include "PublishFixture.h"
#include "UpdateInfo.h"

#include <cstdlib>
#include <filesystem>
#include <tuple>

using namespace publishtest;
using Launcher::CUpdateINFO;
namespace fs = std::filesystem;

namespace {

// Publishes small game trees with the release command and judges the CDN folder through the
// launcher's own document reader, unzip and RTP patch code. The fixture writes the trees v1 to v3
// and an empty cdn folder; release() picks the tree by version number, readDocument() loads the
// resulting document, and expectPublished() holds an item of it against the file on disk. Versions
// are released in rising order into one cdn folder, since a patch needs an earlier release to
// start from. Tests of refused releases compare the document's bytes before and after and look for
// leftover folders.
class Release : public PublishTest {
protected:
    // Three versions of a game: changed, added, removed files, a moved link, a new mode.
    void SetUp() override {
        PublishTest::SetUp();
        // The 1 MiB size gives the patch size limit in the first test its meaning: a patch
        // carrying these bytes again unpacked would be sixteen times the 64 KiB allowed.
        const std::string big = randomBytes(1 << 20, 7);
        writeFile(path("v1/data/big.dat"), big);
        writeFile(path("v1/bin/run.sh"), "#!/bin/sh\necho 1\n", 0755);
        writeFile(path("v1/old.txt"), "old");
        // The target is relative to the link's own folder, so it means v1/bin/run.sh, and it stays
        // correct when the tree is installed elsewhere.
        makeLink(path("v1/bin/current"), "run.sh");

        std::string big2 = big;
        // Five bytes replace five, so the file keeps its 1048576 bytes and nothing behind offset
        // 4096 moves.
        big2.replace(4096, 5, "HELLO");
        writeFile(path("v2/data/big.dat"), big2);
        // Both the text and the mode differ from v1 (0755 to 0700), and v3 goes back to 0755, so
        // each patch has to carry a mode as well as content.
        writeFile(path("v2/bin/run.sh"), "#!/bin/sh\necho 2\n", 0700);
        writeFile(path("v2/new.txt"), "new");
        // From v2/bin the leading ".." leads to v2/new.txt, still inside the tree. This form has
        // to be accepted, unlike the "bin/../new.txt" that a later test adds.
        makeLink(path("v2/bin/current"), "../new.txt");

        // v3 appends four bytes, giving 1048580, so the patch from 2 has to lengthen a file where
        // the patch from 1 only rewrote part of it.
        writeFile(path("v3/data/big.dat"), big2 + "tail");
        writeFile(path("v3/bin/run.sh"), "#!/bin/sh\necho 3\n", 0755);
        // v3 has neither new.txt nor bin/current, so the patch from 2 must remove a file and a
        // link. The empty folder saves has no file in it that would bring it into being on the
        // way.
        makeDir(path("v3/saves"));
        makeDir(path("cdn"));
    }

    RunResult release(const std::string& version, std::vector<std::string> extra = {}) {
        // The version doubles as the tree's name: release("2") publishes path("v2"). A test that
        // changes what a version contains edits that folder before calling this.
        std::vector<std::string> args{"release", "--component", "app_game", "--version", version,
                                      "--dir",   path("v" + version), "--cdn", path("cdn")};
        args.insert(args.end(), extra.begin(), extra.end());
        return runPublish(args);
    }

    // The document as the launcher reads it, requested at its url_config.json path.
    void readDocument(CUpdateINFO& doc, const std::string& requestPath = "linux/app_game/update.json") {
        // The one string serves as request path and as file path below cdn, which is why the item
        // urls checked later can be opened by putting "cdn/" in front. A failed ASSERT leaves just
        // this helper; the calling test goes on with a document that was not loaded.
        doc.setJSONPath(requestPath);
        ASSERT_EQ(Launcher::SUCCESS, doc.loadJSON(readFile(path("cdn/" + requestPath)).c_str()));
    }

    // Checks the item names a file of the CDN folder with its true size and checksum.
    void expectPublished(const CUpdateINFO::Item& item, const std::string& url, int type) {
        SCOPED_TRACE(url);
        EXPECT_EQ(url, item.url);
        EXPECT_EQ(type, item.type);
        // ASSERT rather than EXPECT, because fs::file_size on the next line throws when the file
        // is missing.
        ASSERT_TRUE(fs::is_regular_file(path("cdn/" + item.url)));
        EXPECT_EQ(fs::file_size(path("cdn/" + item.url)), item.size);
        // rfind with position 0 can match at the very start and nowhere else, so this is a test
        // for the prefix, not for "sha256:" somewhere in the text.
        EXPECT_EQ(0u, item.checksum.rfind("sha256:", 0)) << item.checksum;
        EXPECT_TRUE(item.verify(path("cdn/" + item.url)));
    }
};

TEST_F(Release, documentTheLauncherReadsNamesPackageAndPatchesThatApply) {
    RunResult r = release("1");
    ASSERT_EQ(0, r.status) << r.output;
    r = release("2");
    ASSERT_EQ(0, r.status) << r.output;

    // doc keeps the content of release 2 even after release 3 has replaced update.json on disk.
    // The install chain further down relies on that to find the patch from 1 to 2.
    CUpdateINFO doc;
    readDocument(doc);
    EXPECT_EQ("app_game", doc.name);
    EXPECT_EQ("2", doc.version);
    expectPublished(doc.full, "linux/app_game/2/app_game-2.zip", Launcher::FileType::ZIP);
    // Patches are looked up by the version they start from, so "1" here is the installed version
    // and not the published one. The ASSERT guards the dereference that follows.
    ASSERT_NE(nullptr, doc.getItem("1"));
    expectPublished(*doc.getItem("1"), "linux/app_game/2/app_game-1-to-2.rtp", Launcher::FileType::RTP);
    EXPECT_LT(doc.getItem("1")->size, 64u * 1024) << "a small change gives a small patch";

    // Only the most recent earlier version gets a patch with --keep-patches 1.
    r = release("3", {"--keep-patches", "1"});
    ASSERT_EQ(0, r.status) << r.output;
    CUpdateINFO doc3;
    readDocument(doc3);
    EXPECT_EQ("3", doc3.version);
    // The full package sits in doc3.full and is not counted in items. One entry therefore means
    // that 3 has a patch from 2 and none from 1.
    EXPECT_EQ(1u, doc3.items.size());
    ASSERT_NE(nullptr, doc3.getItem("2"));
    expectPublished(*doc3.getItem("2"), "linux/app_game/3/app_game-2-to-3.rtp", Launcher::FileType::RTP);
    expectPublished(doc3.full, "linux/app_game/3/app_game-3.zip", Launcher::FileType::ZIP);

    // A client installs 1 from its package, then patches to 2 and to 3.
    const std::string install = path("install/");
    ASSERT_EQ(Launcher::SUCCESS, Launcher::PatchApply::unzip(path("cdn/linux/app_game/1/app_game-1.zip"), install));
    EXPECT_EQ("", describeDiff(snapshot(path("v1"), false), snapshot(install, false)));
    // The order of these steps matters: each patch is applied in place to the folder the step
    // before left, so install must equal v1 here and v2 before the next patch. The url comes from
    // the older document, which works because releasing 3 leaves the files of 2 in the CDN folder.
    ASSERT_EQ(Launcher::SUCCESS, Launcher::PatchApply::applyRTP(path("cdn/" + doc.getItem("1")->url).c_str(), install.c_str()));
    EXPECT_EQ("", describeDiff(snapshot(path("v2"), false), snapshot(install, false)));
    ASSERT_EQ(Launcher::SUCCESS, Launcher::PatchApply::applyRTP(path("cdn/" + doc3.getItem("2")->url).c_str(), install.c_str()));
    EXPECT_EQ("", describeDiff(snapshot(path("v3"), false), snapshot(install, false)));

    // The full package of 3 gives the same tree as the patches.
    ASSERT_EQ(Launcher::SUCCESS, Launcher::PatchApply::unzip(path("cdn/" + doc3.full.url), path("fresh/")));
    EXPECT_EQ("", describeDiff(snapshot(path("v3"), false), snapshot(path("fresh"), false)));
}

TEST_F(Release, otherDocumentPathPutsTheFilesBesideTheDocument) {
    // The two options are separate: --document moves the update document, and with it the package
    // folder, to games/demo, while --state moves the trees kept between releases.
    const RunResult r = release("1", {"--document", "games/demo/latest.json", "--state", path("state")});
    ASSERT_EQ(0, r.status) << r.output;
    CUpdateINFO doc;
    readDocument(doc, "games/demo/latest.json");
    expectPublished(doc.full, "games/demo/1/app_game-1.zip", Launcher::FileType::ZIP);
    EXPECT_TRUE(fs::is_directory(path("state/trees/1")));
    // cdn/.publish must not appear once --state names another folder, or the kept trees would lie
    // among the files meant for upload.
    EXPECT_FALSE(fs::exists(path("cdn/.publish")));
}

// The full package's deflate level is the publisher's; Info-ZIP's listing tells which.
TEST_F(Release, packageLevelSetsHowTheFullPackageIsPacked) {
    // Naming std::tuple for the first element fixes the element type, which lets the second be a
    // plain brace list. Two versions are needed because a version already published is refused.
    for (const auto& [version, level, method] : {std::tuple{"1", "0", "Stored"}, {"2", "9", "Defl:X"}}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(0, release(version, {"--package-level", level}).status);
        // The listing has one line per entry with the packing method in front of the name:
        // "Stored" for level 0 and "Defl:X" for the strongest deflate setting.
        const RunResult listing =
            runCommand({"unzip", "-v", path("cdn/linux/app_game/" + std::string(version) + "/app_game-" + version + ".zip")});
        ASSERT_EQ(0, listing.status) << listing.output;
        const size_t at = listing.output.find("data/big.dat");
        ASSERT_NE(std::string::npos, at) << listing.output;
        // Searching backwards from the name finds the start of that entry's line, so the method
        // must stand on the line of big.dat itself and another entry cannot satisfy the check. The
        // header lines above guarantee a newline to find.
        const size_t line = listing.output.rfind('\n', at);
        EXPECT_NE(std::string::npos, listing.output.substr(line, at - line).find(method)) << listing.output;
    }
}

// A link that goes back up after naming a folder ("d/../f": the folder could itself be a
// link) gets one answer from the launcher's extraction and from every command, and a
// refused release leaves nothing in the CDN folder.
TEST_F(Release, aLinkBackUpThroughAFolderItNamesIsRefusedEverywhereAlike) {
    // Version 1 goes out first so that there is a published document whose bytes the refused
    // release could disturb.
    ASSERT_EQ(0, release("1").status);
    const std::string before = readFile(path("cdn/linux/app_game/update.json"));
    // Taken as text the target shortens to new.txt, which lies inside the tree, so a check that
    // looks only for paths leaving the tree would let it through.
    makeLink(path("v2/odd"), "bin/../new.txt");
    const char* says = "goes back up through a folder it names";
    makeDir(path("out"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"package", path("v2"), path("out/v2.zip")},
          std::vector<std::string>{"diff", path("v1"), path("v2"), path("out/1-to-2.rtp")}}) {
        const RunResult r = runPublish(args);
        EXPECT_NE(0, r.status) << args[0] << ": " << r.output;
        EXPECT_NE(std::string::npos, r.output.find(says)) << args[0] << ": " << r.output;
    }
    // package and diff write to the out folder and may fail with any non-zero status; release has
    // to give exactly 1, and is also checked for what it left in the CDN folder.
    const RunResult r = release("2");
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(says)) << r.output;
    EXPECT_FALSE(fs::exists(path("cdn/linux/app_game/2"))) << "the refused release left files behind";
    EXPECT_EQ(before, readFile(path("cdn/linux/app_game/update.json")));

    // The launcher refuses the same tree packed by another tool.
    ASSERT_EQ(0, std::system(("cd '" + path("v2") + "' && zip -qry '" + path("out/info-zip.zip") + "' .").c_str()));
    makeDir(path("unpacked"));
    // zip -y stores odd as a link instead of following it, so the archive really holds the target
    // in question and the refusal comes from the launcher's extraction, without any publisher
    // command in between.
    EXPECT_EQ(Launcher::FAIL_TO_UNZIP, Launcher::PatchApply::unzip(path("out/info-zip.zip"), path("unpacked/")));
}

TEST_F(Release, failedReleaseLeavesThePublishedDocumentAsItWas) {
    ASSERT_EQ(0, release("1").status);
    const std::string before = readFile(path("cdn/linux/app_game/update.json"));
    // The link sits at the top of v2, so its first ".." already leaves the tree.
    makeLink(path("v2/escape"), "../../../etc/passwd");

    RunResult r = release("2");
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(r.output.find("points outside"), std::string::npos) << r.output;
    EXPECT_EQ(before, readFile(path("cdn/linux/app_game/update.json")));

    // Once the tree is fixed the same version goes out, with its patch from 1.
    fs::remove(path("v2/escape"));
    // The same version number must be accepted now. Had the failed attempt counted as a release,
    // this call would end with "already published", as the bad input test shows for version 1.
    r = release("2");
    ASSERT_EQ(0, r.status) << r.output;
    CUpdateINFO doc;
    readDocument(doc);
    EXPECT_EQ("2", doc.version);
    EXPECT_NE(nullptr, doc.getItem("1"));
    // The walk covers the whole CDN folder, hidden folders included, so a temporary file left by
    // either the failed or the successful run would be found.
    for (const auto& e : fs::recursive_directory_iterator(path("cdn")))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".part")) << e.path();
}

// A long release or diff says on a terminal what it is doing and how far it is; its own
// lines still come out whole, and nothing of the status line reaches a pipe.
TEST_F(Release, showsProgressOnATerminalOnly) {
    ASSERT_EQ(0, release("1").status);
    // Only the first occurrence of the text is examined. The four bytes before it must be carriage
    // return, escape, "[" and "K", which return to the line start and erase it; at >= 4 keeps the
    // subtraction from wrapping below zero.
    auto lineEndingIn = [](const std::string& out, const std::string& text) {
        const size_t at = out.find(text);
        if (at == std::string::npos) return false;
        // The status line was cleared before the line began.
        return at >= 4 && out.compare(at - 4, 4, "\r\033[K") == 0;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> shows;  // status texts seen on the terminal
        std::string line;                // an ordinary line that must start clean
    } cases[] = {
        {"release",
         {"release", "--component", "app_game", "--version", "2", "--dir", path("v2"), "--cdn", path("cdn")},
         {"packing app_game-2.zip: ", "patch from 1: comparing files: ", "patch from 1: encoding: ", " of ",
          "keeping the tree"},
         "app_game 2: patch app_game-1-to-2.rtp"},
        {"diff", {"diff", path("v1"), path("v3"), path("p.rtp")}, {"comparing files: ", "encoding: ", " %)"},
         path("p.rtp") + ": "},
    };
    // The release case really publishes version 2, so the quiet run at the end has to use 3. The
    // diff case leaves p.rtp behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runPublishOnTerminal(c.args);
        ASSERT_EQ(0, r.status) << r.output;
        for (const std::string& text : c.shows) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
        EXPECT_TRUE(lineEndingIn(r.output, c.line)) << r.output;
    }
    // The terminal run of diff wrote this same file; removing it lets the piped run start from the
    // same state.
    fs::remove(path("p.rtp"));
    const RunResult piped = runPublish({"diff", path("v1"), path("v3"), path("p.rtp")});
    ASSERT_EQ(0, piped.status) << piped.output;
    // Carriage return and escape are the two bytes the status line cannot do without, so their
    // absence shows that no part of it reached the pipe.
    EXPECT_EQ(std::string::npos, piped.output.find('\r')) << piped.output;
    EXPECT_EQ(std::string::npos, piped.output.find('\033')) << piped.output;
    const RunResult quiet = runPublishOnTerminal({"release", "--component", "app_game", "--version", "3", "--dir",
                                                  path("v3"), "--cdn", path("cdn"), "--quiet"});
    ASSERT_EQ(0, quiet.status) << quiet.output;
    // --quiet is tried on a terminal because that is where progress would show; even the ordinary
    // result lines must be gone.
    EXPECT_EQ("", quiet.output);
}

TEST_F(Release, badInputGetsAMessageAndNonZeroStatus) {
    // The last case needs version 1 to exist already; the others ask for a version that is not
    // there yet.
    ASSERT_EQ(0, release("1").status);
    writeFile(path("file"), "x");
    const std::string before = readFile(path("cdn/linux/app_game/update.json"));
    const std::vector<std::string> base{"--dir", path("v2"), "--cdn", path("cdn")};
    // Puts the subcommand in front, so that a case lists only its options.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "release");
        return args;
    };
    // Status 2 stands for a command line that cannot be used, 1 for a well-formed request that is
    // turned down, here a second release of version 1.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {with({"--version", "2", "--dir", path("v2"), "--cdn", path("cdn")}), 2, "missing --component"},
        {with({"--component", "app_game", "--dir", path("v2"), "--cdn", path("cdn")}), 2, "missing --version"},
        {with({"--component", "game", "--version", "2", "--dir", path("v2"), "--cdn", path("cdn")}), 2,
         "unknown component game"},
        {with({"--component", "app_game", "--version", "../2", "--dir", path("v2"), "--cdn", path("cdn")}), 2,
         "unusable version"},
        {with({"--component", "app_game", "--version", "2", "--dir", path("file"), "--cdn", path("cdn")}), 2,
         "not a folder"},
        {with({"--component", "app_game", "--version", "2", "--dir", path("v2"), "--cdn", path("nocdn")}), 2,
         "CDN folder does not exist"},
        {with({"--component", "app_game", "--version", "2", "--dir", path("v2"), "--cdn", path("cdn"),
               "--keep-patches", "-1"}),
         2, "bad value for --keep-patches"},
        {with({"--component", "app_game", "--version", "2", "--dir", path("v2"), "--cdn", path("cdn"), "--document",
               "../x/update.json"}),
         2, "unusable --document"},
        {with({"--component", "app_game", "--version", "2", "--dir", path("v2"), "--cdn", path("cdn"), "--level"}), 2,
         "needs a value"},
        {with({"--component", "app_game", "--version", "2", "--dir", path("v2"), "--cdn", path("cdn"),
               "--package-level", "10"}),
         2, "bad value for --package-level"},
        {with({"--component", "app_game", "--version", "2", "--dir", path("v2"), "--cdn", path("cdn"), "extra"}), 2,
         "unknown option or argument extra"},
        {with({"--component", "app_game", "--version", "1", "--dir", path("v1"), "--cdn", path("cdn")}), 1,
         "already published"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const RunResult r = runPublish(c.args);
        EXPECT_EQ(c.status, r.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // Checked once after the loop: no case resets the CDN folder, so a changed document or a
    // folder for 2 left by one of them would still show here.
    EXPECT_EQ(before, readFile(path("cdn/linux/app_game/update.json")));
    EXPECT_FALSE(fs::exists(path("cdn/linux/app_game/2")));
}

} // namespace

namespace {

// A tree that would leave installed launchers or loaders unable to start is never published.
TEST_F(Release, refusesTreesThatCannotStartNamingWhatIsMissing) {
    // Builds the smallest tree that passes as a launcher. The plist names the program expected
    // under Contents/MacOS. Each bad tree below starts from this one and has a single thing
    // spoiled, so a refusal can be put down to that one change.
    auto launcher = [&](const std::string& dir) {
        writeFile(dir + "/Contents/Info.plist",
                  "<plist><dict><key>CFBundleExecutable</key><string>HOV.launcher</string></dict></plist>");
        writeFile(dir + "/Contents/MacOS/HOV.launcher", "#!/bin/sh\n", 0755);
        writeFile(dir + "/Contents/Resources/launcher_config.json", "{}");
        writeFile(dir + "/Contents/Resources/url_config.json", "{}");
    };
    launcher(path("good.app"));
    launcher(path("above/HOV.launcher.app"));  // the folder above the application
    launcher(path("noplist.app"));
    fs::remove(path("noplist.app/Contents/Info.plist"));
    launcher(path("noexec.app"));
    // The content still starts with "#!", so the missing execute bits are the only fault and the
    // message must speak of the mode.
    fs::permissions(path("noexec.app/Contents/MacOS/HOV.launcher"), fs::perms(0644));
    launcher(path("text.app"));
    // The reverse of the tree before: mode 0755 but no "#!" line, so the check of the execute bits
    // passes and the one on the content has to refuse it.
    writeFile(path("text.app/Contents/MacOS/HOV.launcher"), "just text", 0755);
    launcher(path("noconfig.app"));
    fs::remove(path("noconfig.app/Contents/Resources/url_config.json"));
    // The plist names Loader while the file present is DAZav. The expected message asks for
    // Loader, so the plist decides the name; v1, which has no plist, is asked for DAZav instead.
    writeFile(path("loader-named/Contents/Info.plist"),
              "<plist><dict><key>CFBundleExecutable</key><string>Loader</string></dict></plist>");
    writeFile(path("loader-named/Contents/MacOS/DAZav"), "#!/bin/sh\n", 0755);

    struct Case {
        const char* component;
        std::string tree;
        const char* says;
    } cases[] = {
        {"launcher", path("v1"), "no top-level Contents folder"},
        {"launcher", path("above"), "no top-level Contents folder"},
        {"launcher", path("noplist.app"), "no Contents/Info.plist"},
        {"launcher", path("noexec.app"), "Contents/MacOS/HOV.launcher is not executable"},
        {"launcher", path("text.app"), "Contents/MacOS/HOV.launcher is not a program"},
        {"launcher", path("noconfig.app"), "no Contents/Resources/url_config.json"},
        {"app_loader", path("v1"), "Contents/MacOS/DAZav is missing"},
        {"app_loader", path("loader-named"), "Contents/MacOS/Loader is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree);
        const RunResult r = runPublish({"release", "--component", c.component, "--version", "1", "--dir", c.tree,
                                        "--cdn", path("cdn")});
        EXPECT_EQ(1, r.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("is not a " + std::string(c.component) + " tree"), std::string::npos) << r.output;
        // A refused tree must not even create the component's folder. That also keeps the cases
        // independent, though they share one CDN folder and version 1.
        EXPECT_FALSE(fs::exists(path("cdn/linux/") + c.component));
    }
    // The unspoiled tree has to pass, or the refusals above would prove nothing about the parts
    // that were taken away.
    const RunResult good = runPublish({"release", "--component", "launcher", "--version", "1", "--dir",
                                       path("good.app"), "--cdn", path("cdn")});
    EXPECT_EQ(0, good.status) << good.output;
}

} // namespace
