// Answers a CDN gives beyond broken transfers: documents stored gzip-coded, a package
// replaced between two runs, a published package that is itself broken, ranges that lie.
#include "MirrorFixture.h"

#include <atomic>
#include <filesystem>

using namespace e2e;
using namespace mirrors;
using hovtest::Exchange;
using hovtest::Headers;
using hovtest::Tls;
namespace fs = std::filesystem;

namespace {

const std::string kGamePackage = "linux/app_game/1/app_game-1.zip";

size_t countOf(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    for (const auto& line : lines) n += line.find(what) != std::string::npos;
    return n;
}

// `bytes` as a mirror holds them under the validator `etag`, honouring If-Range as nginx
// does; adds what it sends of the body to `sent`. With `breakOff` every answer stops
// after a third of what it owes.
hovtest::Handler versioned(const std::string& bytes, const std::string& etag, bool breakOff,
                           std::atomic<size_t>& sent) {
    return [bytes, etag, breakOff, &sent](Exchange& ex) {
        // The range's first byte, or 0; a stale If-Range asks for the whole body instead.
        unsigned long long from = 0;
        std::sscanf(ex.request().header("range").c_str(), "bytes=%llu-", &from);
        if (ex.request().hasHeader("if-range") && ex.request().header("if-range") != etag) from = 0;
        const std::string_view rest = std::string_view(bytes).substr(std::min<size_t>(from, bytes.size()));
        Headers headers = {{"ETag", etag}};
        if (from != 0)
            headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()));
        const std::string_view body = breakOff ? rest.substr(0, rest.size() / 3) : rest;
        if (ex.sendHead(from != 0 ? 206 : 200, static_cast<int64_t>(rest.size()), headers) && ex.send(body))
            sent += body.size();
        if (breakOff) ex.dropConnection();
    };
}

} // namespace

// Object stores and nginx's gzip_static hand out documents gzip-coded whatever the
// client asked for: the launcher decodes them, and the run goes through.
TEST_F(MirrorTest, documentsStoredGzipCodedAreReadDecoded) {
    cdnDirectives = "gzip_static always;";
    publishAndInstall({});
    for (const auto& entry : fs::recursive_directory_iterator(cdn)) {
        const std::string path = entry.path().string();
        if (entry.is_regular_file() && (entry.path().extension() == ".json" || entry.path().extension() == ".minisig"))
            ASSERT_EQ(0, std::system(("gzip -k -9 '" + path + "'").c_str())) << path;
    }
    const LauncherRun run = runLauncherFresh();
    EXPECT_EQ(0, run.status) << run.output;
    expectInstalled("1");
}

// A package replaced on the mirror between a broken-off run and the next: the next run
// resumes from that mirror with If-Range, gets the new file whole, and installs it without
// first splicing the old bytes to the new ones.
TEST_F(MirrorTest, packageReplacedBetweenRunsComesWholeNotSpliced) {
    std::atomic<size_t> sentBefore{0}, sentAfter{0}; // outlive the server's handlers
    hovtest::TestServer mirror(Tls::Trusted);
    publishAndInstall({mirror.url("/cdn/")}, /*withNginx=*/false);
    const std::string package = readFile(cdn + "/" + kGamePackage);
    std::string older = package;
    for (size_t i = 0; i < older.size(); i += 997) older[i] = static_cast<char>(~older[i]);
    serveTree(mirror, kGamePackage, [&](const std::string&) { return versioned(older, "\"v1\"", true, sentBefore); });

    const LauncherRun failed = runLauncherFresh();
    EXPECT_NE(std::string::npos, failed.output.find("Fatal error FAIL_TO_DOWNLOAD")) << failed.output;
    ASSERT_TRUE(fs::exists(partFile("app_game-1.zip")));

    serveTree(mirror, kGamePackage, [&](const std::string&) { return versioned(package, "\"v2\"", false, sentAfter); });
    const size_t before = mirror.requestCount();
    const LauncherRun healed = runLauncherFresh();
    EXPECT_EQ(0, healed.status) << healed.output;
    expectInstalled("1");
    EXPECT_EQ(package.size(), sentAfter.load()) << "the package was not fetched exactly once";
    bool asked = false;
    const auto requests = mirror.requests();
    for (size_t i = before; i < requests.size(); ++i)
        if (requests[i].path == "/cdn/" + kGamePackage)
            asked = asked || requests[i].header("if-range") == "\"v1\"";
    EXPECT_TRUE(asked) << "the resume did not name the version its part came from";
}

// The package matches the size and checksum its document names but does not unpack: the
// bytes are the published ones, so the run fails once, clearly, without fetching them again.
TEST_F(MirrorTest, verifiedPackageThatDoesNotUnpackIsNotFetchedAgain) {
    publishAndInstall({});
    const std::string zip = cdn + "/" + kGamePackage;
    const std::string document = cdn + "/linux/app_game/update.json";
    const std::string oldSum = sha256Hex(zip), oldSize = std::to_string(fs::file_size(zip));
    std::string bytes = readFile(zip);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    writeFile(zip, bytes);
    std::string text = readFile(document);
    ASSERT_NE(std::string::npos, text.find(oldSum)) << text;
    text.replace(text.find(oldSum), oldSum.size(), sha256Hex(zip));
    ASSERT_NE(std::string::npos, text.find(oldSize)) << text;
    text.replace(text.find(oldSize), oldSize.size(), std::to_string(bytes.size()));
    writeFile(document, text);

    const LauncherRun run = runLauncherFresh();
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Fatal error INVALID_PUBLISHED_PACKAGE")) << run.output;
    EXPECT_EQ("", waitForLoaderReport(500));
    EXPECT_EQ(1u, countOf(fileRequests(), "app_game-1.zip")) << nginx->log();
}

// --verify with a first mirror that serves the package's tail (its central directory)
// correctly, then misbehaves on the ranges that follow: the damaged file is repaired all
// the same, from nginx behind it.
class LyingRanges : public MirrorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LyingRanges, verifyRepairsFromTheNextMirror) {
    const bool wholeBodies = GetParam(); // else altered bytes of the right length
    hovtest::TestServer hostile(Tls::Trusted);
    publishAndInstall({hostile.url("/cdn/")});
    serveTree(hostile, kGamePackage, [wholeBodies](const std::string& bytes) -> hovtest::Handler {
        return [bytes, wholeBodies](Exchange& ex) {
            unsigned long long first = 0, last = 0;
            const int fields = std::sscanf(ex.request().header("range").c_str(), "bytes=%llu-%llu", &first, &last);
            if (fields < 1 || first >= bytes.size()) {
                ex.reply(200, bytes);
                return;
            }
            if (fields < 2 || last >= bytes.size()) last = bytes.size() - 1;
            std::string part = bytes.substr(first, last - first + 1);
            const bool tail = last == bytes.size() - 1;
            if (!tail && wholeBodies) {
                ex.reply(200, bytes);
                return;
            }
            if (!tail)
                for (char& c : part) c = static_cast<char>(c ^ 0x5a);
            ex.reply(206, part, {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                      std::to_string(bytes.size())}});
        };
    });
    const LauncherRun installed = runLauncherFresh();
    ASSERT_EQ(0, installed.status) << installed.output;
    // The large file: its entry lies well before the tail that was read first.
    writeFile(gameFolder() + "data/big.dat", "damaged\n");

    launcherArgs = {"--verify"};
    const LauncherRun verified = runLauncherFresh();
    launcherArgs.clear();
    EXPECT_EQ(0, verified.status) << verified.output;
    EXPECT_TRUE(readFile(root + "game-1/data/big.dat") == readFile(gameFolder() + "data/big.dat")) << verified.output;
    expectInstalled("1");
    size_t ranges = 0;
    for (const auto& r : hostile.requests()) ranges += r.path == "/cdn/" + kGamePackage && r.hasHeader("range");
    EXPECT_GE(ranges, 2u) << "the hostile mirror was not asked for the entry";
}

INSTANTIATE_TEST_SUITE_P(Mirrors, LyingRanges, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "wholeBodiesAfterTheTail" : "alteredBytesAfterTheTail");
});
