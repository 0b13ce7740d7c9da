// hov-publish push: a CDN folder uploaded with the real rclone to a local remote, the
// update documents and their signatures only after everything they name.
#include "PublishFixture.h"

#include <filesystem>
#include <sstream>

using namespace publishtest;
namespace fs = std::filesystem;

namespace {

class Push : public PublishTest {
protected:
    void SetUp() override {
        PublishTest::SetUp();
        makeDir(path("cdn"));
        ASSERT_EQ(0, runPublish({"keygen", "--public", path("k.pub"), "--secret", path("k.key"), "--unencrypted"})
                         .status);
        release("1");
        release("2");
        // A named rclone remote of the local type: what a publisher configures for S3 or SFTP.
        writeFile(path("rclone.conf"), "[store]\ntype = local\n");
    }

    void release(const std::string& version) {
        writeFile(path("game/data.bin"), randomBytes(100000, 1) + version);
        writeFile(path("game/v" + version), version);
        const RunResult r = runPublish({"release", "--component", "app_game", "--version", version, "--dir",
                                        path("game"), "--cdn", path("cdn"), "--sign-key", path("k.key"), "--quiet"});
        ASSERT_EQ(0, r.status) << r.output;
    }

    RunResult push(const std::string& remote, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"push", path("cdn"), remote, "--config=" + path("rclone.conf"), "--verbose"};
        args.insert(args.end(), extra.begin(), extra.end());
        return runPublish(args);
    }

    // The files rclone reports as copied, in the order of its log.
    static std::vector<std::string> copied(const std::string& log) {
        std::vector<std::string> files;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            const size_t info = line.find("INFO  : "), end = line.find(": Copied");
            if (info != std::string::npos && end != std::string::npos) files.push_back(line.substr(info + 8, end - info - 8));
        }
        return files;
    }

    // Every package and patch is logged before any signature, every signature before any document.
    static void expectDocumentsLast(const std::vector<std::string>& files) {
        auto rank = [](const std::string& f) {
            return f.find(".minisig") != std::string::npos ? 1 : f.find("update.json") != std::string::npos ? 2 : 0;
        };
        for (size_t i = 1; i < files.size(); ++i)
            EXPECT_LE(rank(files[i - 1]), rank(files[i])) << files[i - 1] << " before " << files[i];
    }
};

TEST_F(Push, uploadsEverythingWithTheDocumentsLast) {
    RunResult r = push("store:" + path("remote"));
    ASSERT_EQ(0, r.status) << r.output;
    std::vector<std::string> files = copied(r.output);
    // two packages and their manifests, a patch, the document and its signature
    EXPECT_EQ(7u, files.size()) << r.output;
    ASSERT_FALSE(files.empty());
    EXPECT_EQ("linux/app_game/update.json", files.back());
    expectDocumentsLast(files);
    EXPECT_EQ("", describeDiff(snapshot(path("cdn"), false), snapshot(path("remote"), false)));

    // The next release: only its files go up, the document again last; the verify of the
    // remote folder passes.
    release("3");
    r = push("store:" + path("remote"));
    ASSERT_EQ(0, r.status) << r.output;
    files = copied(r.output);
    EXPECT_EQ(6u, files.size()) << r.output;  // a package, its manifest, two patches, the document, its signature
    expectDocumentsLast(files);
    EXPECT_EQ("", describeDiff(snapshot(path("cdn"), false), snapshot(path("remote"), false)));
    r = runPublish({"verify", path("remote"), "--key", path("k.pub")});
    EXPECT_EQ(0, r.status) << r.output;

    // A dry run uploads nothing.
    release("4");
    r = push(path("remote"), {"--dry-run"});
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_FALSE(fs::exists(path("remote/linux/app_game/4")));
}

TEST_F(Push, aFailedUploadLeavesTheRemoteDocumentsAlone) {
    writeFile(path("notafolder"), "x");
    RunResult r = push(path("notafolder/remote"));
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(r.output.find("no update document was uploaded"), std::string::npos) << r.output;
    for (const std::string& f : copied(r.output)) EXPECT_EQ(std::string::npos, f.find("update.json")) << f;

    // A remote rclone does not know is named before anything is uploaded.
    r = push("nosuch:remote");
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(r.output.find("rclone has no remote named \"nosuch\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("rclone config create nosuch"), std::string::npos) << r.output;
    EXPECT_TRUE(copied(r.output).empty()) << r.output;

    r = push(path("remote"), {"--rclone", path("no-rclone")});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(r.output.find("is rclone installed?"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(path("remote")));

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"push", path("cdn")}, {"push", path("nothing"), path("remote")},
             {"push", path("cdn"), path("remote"), "--config", path("nothing")}})
        EXPECT_EQ(2, runPublish(args).status);
}

} // namespace
