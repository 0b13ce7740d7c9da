// A CDN mirror that misbehaves while another one works: whatever the fault, the run ends
// well, the loader starts and the installed game is exactly the published one. With no
// good mirror at all the run fails with one clear message and the old install stays whole.
#include "MirrorFixture.h"

#include <chrono>
#include <filesystem>
#include <memory>

using namespace e2e;
using namespace mirrors;
using hovtest::Exchange;
using hovtest::Handler;
using hovtest::Tls;
namespace respond = hovtest::respond;
namespace fs = std::filesystem;

namespace {

const std::string kGamePackage = "linux/app_game/1/app_game-1.zip";

// What the launcher finds in its temp folder before the run.
enum class Part { None, FirstHalf, Oversized };

struct FaultCase {
    const char* name;
    Tls tls;
    Part part;
    std::function<Handler(const std::string& bytes)> fault;  // for the game package
    // A line nginx must log for the game package ("" when the faulty mirror may serve it).
    const char* nginxServes;
    // HOV_SLOW_WINDOW for the run (0: the default), for faults that are only seen by waiting.
    int slowWindow;
};

// Short enough that waiting it out costs the case little, long enough that nginx on a busy
// machine is never taken for slow.
constexpr int kShortWindow = 3;

Handler stallAfterHalf(const std::string& bytes) {
    return [bytes](Exchange& ex) {
        if (ex.sendHead(200, static_cast<int64_t>(bytes.size())) && ex.send(std::string_view(bytes).substr(0, bytes.size() / 2)))
            ex.waitUntilClosed();
    };
}

// The item, then more and more bytes with no end announced.
Handler endlessPastTheItem(const std::string& bytes) {
    return [bytes](Exchange& ex) {
        auto chunk = [](std::string_view data) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            return std::string(size) + std::string(data) + "\r\n";
        };
        if (!ex.sendHead(200, -1, {{"Transfer-Encoding", "chunked"}}) || !ex.send(chunk(bytes))) return;
        const std::string more = chunk(hovtest::makeBody(16384, 9));
        while (ex.send(more)) {
        }
    };
}

// Announces half as much again (or half) of what it sends; the whole item is sent.
std::function<Handler(const std::string&)> wrongLength(bool longer) {
    return [longer](const std::string& bytes) -> Handler {
        const auto size = static_cast<int64_t>(bytes.size());
        const int64_t announced = longer ? size + size / 2 + 1 : size / 2;
        return [bytes, announced](Exchange& ex) {
            if (ex.sendHead(200, announced)) ex.send(bytes);
        };
    };
}

// A damaged copy of the right length, as a bad cache would keep it.
Handler damagedCopy(const std::string& bytes) {
    std::string damaged = bytes;
    for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 64; ++i) damaged[i] = static_cast<char>(~damaged[i]);
    return respond::ranged(damaged);
}

Handler refusesEveryRange(const std::string& bytes) {
    return [bytes](Exchange& ex) {
        if (ex.request().hasHeader("range"))
            ex.reply(416, "", {{"Content-Range", "bytes */" + std::to_string(bytes.size())}});
        else
            ex.reply(200, bytes);
    };
}

Handler serves(const std::string& bytes) { return respond::ranged(bytes); }

const FaultCase kFaults[] = {
    {"connectionDroppedMidBody", Tls::Trusted, Part::None,
     [](const std::string& b) { return respond::dropAfter(b, b.size() / 2); }, "app_game-1.zip 206"},
    {"stallMidBody", Tls::Trusted, Part::None, stallAfterHalf, "app_game-1.zip 206", kShortWindow},
    {"dripOneBytePerSecond", Tls::Trusted, Part::None,
     [](const std::string& b) { return respond::drip(b, std::chrono::milliseconds(1000)); }, "app_game-1.zip",
     kShortWindow},
    {"endlessDataPastTheItemSize", Tls::Trusted, Part::None, endlessPastTheItem, ""},
    {"contentLengthLongerThanTheBody", Tls::Trusted, Part::None, wrongLength(true), ""},
    {"contentLengthShorterThanTheBody", Tls::Trusted, Part::None, wrongLength(false), "app_game-1.zip"},
    {"damagedBytesOfTheRightLength", Tls::Trusted, Part::None, damagedCopy, "app_game-1.zip 200"},
    {"status200ToARangeRequest", Tls::Trusted, Part::FirstHalf,
     [](const std::string& b) { return respond::ignoringRange(b); }, ""},
    {"status416ToAPartLongerThanTheItem", Tls::Trusted, Part::Oversized, refusesEveryRange, ""},
};

// Faults met before any byte of the body: each leaves nothing behind for the next mirror
// to meet, so they are all met in one run, one mirror after the other, in this order.
const FaultCase kBeforeTheBody[] = {
    {"status416ToEveryRequest", Tls::Trusted, Part::FirstHalf,
     [](const std::string&) { return respond::status(416); }, "app_game-1.zip 200"},
    {"status500", Tls::Trusted, Part::None,
     [](const std::string&) { return respond::status(500, "internal error"); }, "app_game-1.zip 200"},
    {"redirectLoop", Tls::Trusted, Part::None,
     [](const std::string&) { return respond::redirect(302, "/cdn/" + kGamePackage); }, "app_game-1.zip 200"},
    {"certificateForAnotherHost", Tls::OtherHost, Part::None, serves, "app_game-1.zip 200"},
    {"expiredCertificate", Tls::Expired, Part::None, serves, "app_game-1.zip 200"},
    {"certificateFromAnUnknownCA", Tls::Untrusted, Part::None, serves, "app_game-1.zip 200"},
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class ServerFault : public MirrorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ServerFault, faultyFirstMirrorStillEndsInTheExactPublishedInstall) {
    const FaultCase& c = GetParam();
    hovtest::TestServer faulty(c.tls);
    publishAndInstall({faulty.url("/cdn/")});
    serveTree(faulty, kGamePackage, c.fault);
    const std::string package = readFile(cdn + "/" + kGamePackage);
    if (c.part == Part::FirstHalf) writeFile(partFile("app_game-1.zip"), package.substr(0, package.size() / 2));
    if (c.part == Part::Oversized) writeFile(partFile("app_game-1.zip"), package + hovtest::makeBody(1000, 5));

    if (c.slowWindow) extraEnv.push_back("HOV_SLOW_WINDOW=" + std::to_string(c.slowWindow));
    const auto started = std::chrono::steady_clock::now();
    const LauncherRun run = runLauncherFresh();
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE("", waitForLoaderReport()) << "the loader did not start\n" << run.output;
    expectInstalled("1");
    EXPECT_FALSE(fs::exists(partFile("app_game-1.zip")));
    if (c.slowWindow) {
        // The setting took: the mirror was left long before the default window could end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << run.output;
    }
    if (c.tls == Tls::Trusted) {
        // The fault was met: the faulty mirror was asked for the package.
        bool asked = false;
        for (const auto& r : faulty.requests()) asked = asked || r.path == "/cdn/" + kGamePackage;
        EXPECT_TRUE(asked);
    }

    if (*c.nginxServes) {
        bool served = false;
        for (const auto& line : fileRequests()) served = served || line.find(c.nginxServes) != std::string::npos;
        EXPECT_TRUE(served) << nginx->log();
    }
    if (c.part == Part::FirstHalf) {
        bool asked = false;
        for (const auto& r : faulty.requests()) asked = asked || r.hasHeader("range");
        EXPECT_TRUE(asked) << "the part file was not resumed";
    }
}

INSTANTIATE_TEST_SUITE_P(Mirrors, ServerFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(MirrorTest, faultsBeforeTheBodyOnEveryMirrorButTheLastStillEndInTheExactPublishedInstall) {
    std::vector<std::unique_ptr<hovtest::TestServer>> faulty;
    std::vector<std::string> mirrors;
    for (const FaultCase& c : kBeforeTheBody) {
        faulty.push_back(std::make_unique<hovtest::TestServer>(c.tls));
        mirrors.push_back(faulty.back()->url("/cdn/"));
    }
    publishAndInstall(mirrors);
    for (size_t i = 0; i < faulty.size(); ++i) serveTree(*faulty[i], kGamePackage, kBeforeTheBody[i].fault);
    const std::string package = readFile(cdn + "/" + kGamePackage);
    writeFile(partFile("app_game-1.zip"), package.substr(0, package.size() / 2));

    const LauncherRun run = runLauncherFresh();
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE("", waitForLoaderReport()) << "the loader did not start\n" << run.output;
    expectInstalled("1");
    EXPECT_FALSE(fs::exists(partFile("app_game-1.zip")));
    for (size_t i = 0; i < faulty.size(); ++i) {
        const FaultCase& c = kBeforeTheBody[i];
        if (c.tls != Tls::Trusted) continue;
        // Each fault was met: its mirror was asked for the package (the first with the part's range).
        bool asked = false, ranged = false;
        for (const auto& r : faulty[i]->requests())
            if (r.path == "/cdn/" + kGamePackage) {
                asked = true;
                ranged = ranged || r.hasHeader("range");
            }
        EXPECT_TRUE(asked) << c.name;
        if (c.part == Part::FirstHalf) EXPECT_TRUE(ranged) << c.name << ": the part file was not resumed";
    }
    // None of them served it: a mirror that took a bad certificate would have.
    bool served = false;
    for (const auto& line : fileRequests()) served = served || line.find("app_game-1.zip 200") != std::string::npos;
    EXPECT_TRUE(served) << nginx->log();
}

// The only mirror sends the update's patch and package with a wrong length: the run fails
// with one message naming the failure, the game stays at its old version entry for entry,
// and once a good mirror is back the update goes through.
class NoGoodMirror : public MirrorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoGoodMirror, failsClearlyAndLeavesTheOldInstallWhole) {
    hovtest::TestServer faulty(Tls::Trusted);
    publishAndInstall({});
    const LauncherRun first = runLauncherFresh();
    ASSERT_EQ(0, first.status) << first.output;
    expectInstalled("1");

    release("app_game", "2", root + "game-2");
    const auto fault = wrongLength(GetParam());
    serveTree(faulty, "linux/app_game/2/app_game-1-to-2.rtp", fault);
    faulty.on("/cdn/linux/app_game/2/app_game-2.zip", fault(readFile(cdn + "/linux/app_game/2/app_game-2.zip")));
    setMirrors({faulty.url("/cdn/")});

    // In a terminal a failed update ends with status 2, after its message.
    const LauncherRun failed = runLauncherFresh();
    EXPECT_EQ(2, failed.status) << failed.output;
    EXPECT_NE(std::string::npos, failed.output.find("Fatal error ")) << failed.output;
    EXPECT_EQ("", waitForLoaderReport(500)) << "the loader started after a failed update";
    expectInstalled("1");

    setMirrors({base + "/cdn/"});
    const LauncherRun healed = runLauncherFresh();
    EXPECT_EQ(0, healed.status) << healed.output;
    expectInstalled("2");
}

// A flaky line to the only mirror: every answer for the package breaks off. The run fails,
// but what arrived stays in the part file (the retry within the run continues it), and the
// next run asks only for the rest.
TEST_F(MirrorTest, brokenOffPackageIsContinuedByTheNextRunNotStartedAgain) {
    hovtest::TestServer flaky(Tls::Trusted);
    publishAndInstall({flaky.url("/cdn/")}, /*withNginx=*/false);
    serveTree(flaky, kGamePackage, respond::rangedBreakingOff);
    const auto packageRanges = [&flaky] {
        std::vector<std::string> ranges;
        for (const auto& r : flaky.requests())
            if (r.path == "/cdn/" + kGamePackage) ranges.push_back(r.header("range"));
        return ranges;
    };

    const LauncherRun failed = runLauncherFresh();
    EXPECT_NE(std::string::npos, failed.output.find("Fatal error FAIL_TO_DOWNLOAD")) << failed.output;
    const std::vector<std::string> first = packageRanges();
    ASSERT_GE(first.size(), 2u);
    for (size_t i = 1; i < first.size(); ++i) EXPECT_NE("", first[i]) << "attempt " << i << " started from zero";
    ASSERT_TRUE(fs::exists(partFile("app_game-1.zip")));
    const auto kept = fs::file_size(partFile("app_game-1.zip"));
    EXPECT_GT(kept, readFile(cdn + "/" + kGamePackage).size() / 3);

    serveTree(flaky);
    const LauncherRun healed = runLauncherFresh();
    EXPECT_EQ(0, healed.status) << healed.output;
    expectInstalled("1");
    EXPECT_EQ("bytes=" + std::to_string(kept) + "-", packageRanges().back());
}

INSTANTIATE_TEST_SUITE_P(Mirrors, NoGoodMirror, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "longer" : "shorter") + "ContentLength";
});

} // namespace
