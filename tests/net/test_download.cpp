#include "CURLWrapper.h"
#include "DownloadSink.h"
#include "DownloadUtil.h"
#include "TestHost.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Launcher;
using namespace hovtest;
namespace fs = std::filesystem;

namespace {

struct PartFile {
    fs::path dir, path;
    PartFile() {
        char pattern[] = "/tmp/hov-download-XXXXXX";
        dir = mkdtemp(pattern);
        path = dir / "item.part";
    }
    ~PartFile() { fs::remove_all(dir); }
    void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    _Util::FilePtr open() const { return _Util::FilePtr(_Util::fopen(path.string().c_str(), _Util::FMODE_APPEND)); }
};

URLConfig::URLs listOf(std::initializer_list<std::string> bases) {
    URLConfig::URLs urls;
    for (const auto& base : bases) urls.add(base, false);
    return urls;
}

// The digest of the coreutils tool, not of our own code.
std::string sha256sumOf(const fs::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return read ? std::string(line, 64) : std::string();
}

// A base URL nobody listens on.
std::string deadBase() {
    TestServer gone;
    const std::string base = gone.baseURL();
    gone.stop();
    return base;
}

} // namespace

TEST(Download, FallsBackToTheNextMirrorAndStartsOverFromTheFirst) {
    TestServer a, b;
    a.on("/doc", respond::status(500));
    b.on("/doc", respond::status(200, "from-b"));
    auto urls = listOf({a.baseURL(), b.baseURL()});
    std::string got;
    auto keep = [&](const char* text, const char*) {
        got = text;
        return SUCCESS;
    };
    EXPECT_EQ(DownloadUtil::downloadText(urls, "/doc", keep, 5), SUCCESS);
    EXPECT_EQ(got, "from-b");
    EXPECT_EQ(a.requestCount(), 1u);
    // After a fallback the next download starts again with the first mirror.
    a.on("/doc", respond::status(200, "from-a"));
    EXPECT_EQ(DownloadUtil::downloadText(urls, "/doc", keep, 5), SUCCESS);
    EXPECT_EQ(got, "from-a");
    EXPECT_EQ(b.requestCount(), 1u);
    // A mirror that works stays current and the other is never asked.
    EXPECT_EQ(DownloadUtil::downloadText(urls, "/doc", keep, 5), SUCCESS);
    EXPECT_EQ(a.requestCount(), 3u);
    EXPECT_EQ(b.requestCount(), 1u);
}

TEST(Download, RejectedTextMovesOnAndEveryFailureIsReported) {
    TestServer a, b;
    a.on("/doc", respond::status(200, "not json"));
    b.on("/doc", respond::status(200, "{}"));
    auto urls = listOf({a.baseURL(), b.baseURL()});
    auto jsonOnly = [](const char* text, const char*) { return text[0] == '{' ? SUCCESS : FAIL_TO_PARSE_JSON; };
    EXPECT_EQ(DownloadUtil::downloadText(urls, "/doc", jsonOnly, 5), SUCCESS);

    auto dead = listOf({deadBase()});
    EXPECT_EQ(DownloadUtil::downloadText(dead, "/doc", jsonOnly, 5), FAIL_TO_DOWNLOAD_CONFIG);
    URLConfig::URLs empty;
    EXPECT_EQ(DownloadUtil::downloadText(empty, "/doc", jsonOnly, 5), FAIL_TO_DOWNLOAD);
    EXPECT_EQ(DownloadUtil::downloadText(urls, "", jsonOnly, 5), INVALID_PARAM);
    b.on("/doc", respond::status(200, "still not json"));
    EXPECT_EQ(DownloadUtil::downloadText(urls, "/doc", jsonOnly, 5), FAIL_TO_PARSE_JSON);
}

TEST(Download, TextLargerThanTheCapFailsItsMirror) {
    const std::string atCap(static_cast<size_t>(DownloadUtil::kMaxTextBytes), 'x');
    TestServer big, good;
    big.on("/whole", respond::status(200, atCap));
    big.on("/over", respond::status(200, atCap + "y"));
    big.on("/endless", respond::endless());
    good.on("/over", respond::status(200, "small"));
    good.on("/endless", respond::status(200, "small"));
    std::string got;
    auto keep = [&](const char* text, const char*) {
        got = text;
        return SUCCESS;
    };
    auto urls = listOf({big.baseURL(), good.baseURL()});
    EXPECT_EQ(DownloadUtil::downloadText(urls, "/whole", keep, 30), SUCCESS);
    EXPECT_EQ(got.size(), atCap.size());
    for (const char* path : {"/over", "/endless"}) {
        got.clear();
        EXPECT_EQ(DownloadUtil::downloadText(urls, path, keep, 30), SUCCESS) << path;
        EXPECT_EQ(got, "small") << path;
    }
}

TEST(Download, ResumeAsksForTheRestAndEndsByteIdentical) {
    const std::string body = makeBody(300000);
    TestServer server;
    server.on("/item", respond::ranged(body));
    PartFile part;
    part.write(body.substr(0, 100));
    auto urls = listOf({server.baseURL()});
    {
        auto file = part.open();
        EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true, static_cast<int64_t>(body.size())), SUCCESS);
    }
    EXPECT_EQ(server.requests().back().header("range"), "bytes=100-");
    EXPECT_TRUE(part.read() == body);

    // Without resume the part file is emptied first.
    part.write("garbage");
    {
        auto file = part.open();
        EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, false), SUCCESS);
    }
    EXPECT_FALSE(server.requests().back().hasHeader("range"));
    EXPECT_TRUE(part.read() == body);
}

TEST(Download, BrokenMirrorsHandOverThePartFileToTheNext) {
    const std::string body = makeBody(200000, 7);
    TestServer dropping, ignoring, good;
    dropping.on("/item", respond::dropAfter(body, 50000));
    ignoring.on("/item", respond::ignoringRange(body));
    good.on("/item", respond::ranged(body));
    PartFile part;
    auto urls = listOf({dropping.baseURL(), good.baseURL()});
    {
        auto file = part.open();
        EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true), SUCCESS);
    }
    EXPECT_TRUE(part.read() == body);
    EXPECT_EQ(good.requests().back().header("range").rfind("bytes=", 0), 0u); // continued, not restarted

    // A server that ignores the range restarts the file from zero and still ends whole.
    part.write(body.substr(0, 1234));
    auto only = listOf({ignoring.baseURL()});
    {
        auto file = part.open();
        EXPECT_EQ(DownloadUtil::downloadFile(only, "/item", file, true), SUCCESS);
    }
    EXPECT_TRUE(part.read() == body);
}

TEST(Download, UnresumableRangeStopsAtOnceAndOversizedPartsStartOver) {
    const std::string body = makeBody(1000);
    TestServer a, b;
    a.on("/item", respond::ranged(body));
    b.on("/item", respond::ranged(body));
    PartFile part;
    part.write(body + "extra"); // longer than the resource: 416
    auto urls = listOf({a.baseURL(), b.baseURL()});
    {
        auto file = part.open();
        EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true), FAIL_TO_RESUME_DOWNLOAD);
    }
    EXPECT_EQ(b.requestCount(), 0u);
    {
        // Knowing the item's size, a part longer than it is discarded before asking.
        auto file = part.open();
        EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true, static_cast<int64_t>(body.size())), SUCCESS);
    }
    EXPECT_TRUE(part.read() == body);
}

TEST(Download, TransferNeverGrowsPastTheItemSize) {
    TestServer endless, good;
    endless.on("/item", respond::endless());
    const std::string body = makeBody(5000);
    good.on("/item", respond::ranged(body));
    PartFile part;
    auto urls = listOf({endless.baseURL(), good.baseURL()});
    auto file = part.open();
    EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, false, static_cast<int64_t>(body.size())), SUCCESS);
    file.close();
    EXPECT_TRUE(part.read() == body);
}

// The package's digest is computed as it arrives, on a thread beside the transfer, and must
// equal the file's whatever path the bytes took: several MiB (more than the sink holds at
// once), a kept part hashed while the rest arrives, a restart from zero, a broken mirror.
TEST(Download, DigestAsTheBytesArriveMatchesTheFileOnEveryPath) {
    const std::string body = makeBody((9u << 20) + 12345, 5);
    TestServer ranged, ignoring, dropping;
    ranged.on("/item", respond::ranged(body));
    ignoring.on("/item", respond::ignoringRange(body));
    dropping.on("/item", respond::dropAfter(body, (3u << 20) + 7));
    struct Case {
        const char* name;
        size_t kept; // bytes of the body already in the part file
        std::vector<std::string> mirrors;
    } cases[] = {
        {"fresh", 0, {ranged.baseURL()}},
        {"resumed part", (5u << 20) + 3, {ranged.baseURL()}},
        {"range ignored, started over", 4321, {ignoring.baseURL()}},
        {"dropped, continued on the next mirror", 0, {dropping.baseURL(), ranged.baseURL()}},
    };
    for (const Case& c : cases) {
        PartFile part;
        part.write(body.substr(0, c.kept));
        URLConfig::URLs urls;
        for (const auto& base : c.mirrors) urls.add(base, false);
        _Util::Sha256Stream digest;
        {
            _Util::FilePtr file(_Util::fopen(part.path.string().c_str(), _Util::FMODE_APPEND_READ));
            EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true, static_cast<int64_t>(body.size()), nullptr,
                                                 &digest),
                      SUCCESS)
                << c.name;
        }
        EXPECT_TRUE(part.read() == body) << c.name;
        EXPECT_EQ(digest.bytes(), body.size()) << c.name;
        EXPECT_EQ(digest.hexDigest(), sha256sumOf(part.path)) << c.name;
    }
}

// The sink's thread ends whether the sink is idle, or destroyed with blocks still queued.
TEST(Download, SinkStopsIdleOrBusyAndItsDigestFollowsTheFile) {
    PartFile part;
    const std::string chunk = makeBody(300000, 9);
    for (size_t fill : {size_t{0}, size_t{100}}) {
        fs::remove(part.path);
        _Util::Sha256Stream digest;
        _Util::FilePtr file(_Util::fopen(part.path.string().c_str(), _Util::FMODE_APPEND_READ));
        {
            DownloadSink sink(fileno(file.get()), &digest, false, 0);
            for (size_t i = 0; i < fill; ++i) ASSERT_TRUE(sink.put(chunk.data(), chunk.size()));
        }
        file.close();
        EXPECT_EQ(digest.bytes(), fill * chunk.size());
        EXPECT_EQ(digest.hexDigest(), sha256sumOf(part.path)) << fill;
    }
}

// A slow transfer (a rate cap) or a stalled one reaches the file as it goes, not a whole
// block at a time, so that a killed run keeps nearly all it received.
TEST(Download, SinkHandsASlowTrickleOrAStallToTheFileWithoutWaitingForAFullBlock) {
    PartFile part;
    _Util::Sha256Stream digest;
    _Util::FilePtr file(_Util::fopen(part.path.string().c_str(), _Util::FMODE_APPEND_READ));
    DownloadSink sink(fileno(file.get()), &digest, false, 0);
    const auto reaches = [&](const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (part.read() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return part.read() == expected;
    };
    ASSERT_TRUE(sink.put("0123456789", 10));
    std::this_thread::sleep_for(DownloadSink::kMaxHold + std::chrono::milliseconds(50));
    ASSERT_TRUE(sink.put("a", 1)); // the next chunk of a slow transfer
    EXPECT_TRUE(reaches("0123456789a"));
    ASSERT_TRUE(sink.put("b", 1));
    std::this_thread::sleep_for(DownloadSink::kMaxHold + std::chrono::milliseconds(50));
    sink.tick(); // nothing more arrives: the transfer's idle tick
    EXPECT_TRUE(reaches("0123456789ab"));
    EXPECT_TRUE(sink.finish());
    EXPECT_EQ(digest.bytes(), 12u);
}

TEST(Download, WriteFailureFailsInsteadOfSucceedingShort) {
    TestServer server;
    server.on("/item", respond::ranged(makeBody(100000)));
    auto urls = listOf({server.baseURL()});
    _Util::FilePtr full(_Util::fopen("/dev/full", _Util::FMODE_APPEND));
    ASSERT_TRUE(full);
    // /dev/full answers ENOSPC: the player is told the disk is full, and the digest has seen
    // nothing, as nothing was written.
    _Util::Sha256Stream digest;
    EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", full, false, 0, nullptr, &digest), NOT_ENOUGH_DISK_FREE_SPACE);
    EXPECT_EQ(digest.bytes(), 0u);
    _Util::FilePtr none;
    EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", none, false), INVALID_FILE);
}

TEST(Download, SilentAndDrippingMirrorsAreAbandoned) {
    const std::string body = makeBody(3000);
    TestServer stalled, dripping, good;
    stalled.on("/item", respond::stall());
    dripping.on("/item", respond::drip(body, std::chrono::milliseconds(200)));
    good.on("/item", respond::ranged(body));
    DownloadUtil::setLowSpeedLimit(1024, 2);
    PartFile part;
    auto urls = listOf({stalled.baseURL(), dripping.baseURL(), good.baseURL()});
    auto file = part.open();
    EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true), SUCCESS);
    file.close();
    EXPECT_TRUE(part.read() == body);
    EXPECT_EQ(dripping.requestCount(), 1u);
    DownloadUtil::setLowSpeedLimit(CURLWrapper::kLowSpeedBytesPerSecond, CURLWrapper::kLowSpeedSeconds);
}

TEST(Download, CancelEndsAStalledTransferAndTriesNoOtherMirror) {
    TestServer stalled, good;
    stalled.on("/item", respond::stall());
    good.on("/item", respond::ranged(makeBody(100)));
    TestHost host;
    PartFile part;
    auto urls = listOf({stalled.baseURL(), good.baseURL()});
    std::thread canceller([&] {
        stalled.waitForRequests(1, std::chrono::seconds(10));
        host.setCancel();
        host.cancelAll();
    });
    const auto start = std::chrono::steady_clock::now();
    auto file = part.open();
    EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true), USERCANCELED);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(good.requestCount(), 0u);
}
