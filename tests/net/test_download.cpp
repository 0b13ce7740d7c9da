#include "CURLWrapper.h"
#include "DownloadSink.h"
#include "DownloadUtil.h"
#include "SlowMirror.h"
#include "TestFiles.h"
#include "TestHost.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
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
    std::string read() const { return hovtest::readFile(path.string()); }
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

// What a tap was handed, laid out at the offsets it was given: a file started again from
// zero overwrites what came before, as it does in the file.
struct RecordingTap : _Util::DownloadTap {
    uint64_t first = ~uint64_t{0}; // the offset of the first bytes
    std::string bytes;             // from `first` on
    bool gap = false;              // bytes came after a hole
    void take(uint64_t offset, const char* data, size_t size) override {
        if (first == ~uint64_t{0} || offset < first) first = offset, bytes.clear();
        if (offset - first > bytes.size()) gap = true;
        bytes.resize(offset - first);
        bytes.append(data, size);
    }
};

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

// A 416 is one mirror's answer about its own copy: the part starts again from zero there,
// and a mirror that refuses even that is left for the next one.
TEST(Download, MirrorThatCannotContinueThePartStartsItAgainOrHandsOver) {
    const std::string body = makeBody(1000);
    struct Case {
        const char* name;
        Handler first;
        std::string part;
        size_t firstRequests, secondRequests;
    } cases[] = {
        {"part longer than the resource", respond::ranged(body), body + "extra", 2, 0},
        {"416 to every request", respond::status(416), body.substr(0, 400), 2, 1},
    };
    for (const Case& c : cases) {
        TestServer a, b;
        a.on("/item", c.first);
        b.on("/item", respond::ranged(body));
        PartFile part;
        part.write(c.part);
        auto urls = listOf({a.baseURL(), b.baseURL()});
        {
            auto file = part.open();
            EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true), SUCCESS) << c.name;
        }
        EXPECT_TRUE(part.read() == body) << c.name;
        EXPECT_EQ(a.requestCount(), c.firstRequests) << c.name;
        EXPECT_EQ(b.requestCount(), c.secondRequests) << c.name;
    }
    // Knowing the item's size, a part longer than it is discarded before asking.
    TestServer a;
    a.on("/item", respond::ranged(body));
    PartFile part;
    part.write(body + "extra");
    auto urls = listOf({a.baseURL()});
    {
        auto file = part.open();
        EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true, static_cast<int64_t>(body.size())), SUCCESS);
    }
    EXPECT_TRUE(part.read() == body);
    EXPECT_EQ(a.requestCount(), 1u);
}

// A mirror that delivers, but slowly, is left after one window for the next, which
// continues the part; with no other mirror that serves, the slow one still finishes it.
TEST(Download, SlowMirrorIsLeftAfterAWindowUnlessNoOtherServes) {
    const std::string body = makeBody(160u << 10, 3);
    SlowMirror::setBound(1, 256 << 10);
    const std::string dead = deadBase();
    struct Case {
        const char* name;
        bool fastSecond;    // else a mirror that does not answer
        bool onlyTheSlow;
        size_t slowRequests;
    } cases[] = {
        {"slow, then fast", true, false, 1},
        {"slow alone", false, true, 1},
        {"slow, then one that fails", false, false, 2},
    };
    for (const Case& c : cases) {
        SlowMirror::forgetSpeeds();
        TestServer slow, fast;
        slow.on("/item", respond::throttled(body, 48u << 10));
        fast.on("/item", respond::ranged(body));
        URLConfig::URLs urls = c.onlyTheSlow  ? listOf({slow.baseURL()})
                               : c.fastSecond ? listOf({slow.baseURL(), fast.baseURL()})
                                              : listOf({slow.baseURL(), dead});
        PartFile part;
        const auto start = std::chrono::steady_clock::now();
        {
            auto file = part.open();
            EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true, static_cast<int64_t>(body.size())), SUCCESS)
                << c.name;
        }
        std::printf("%s: %.1f s\n", c.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_TRUE(part.read() == body) << c.name;
        EXPECT_EQ(slow.requestCount(), c.slowRequests) << c.name;
        const auto& continuing = c.fastSecond ? fast : slow;
        if (!c.onlyTheSlow) {
            // What the slow mirror delivered was kept and continued, not fetched again.
            ASSERT_GE(continuing.requestCount(), 1u) << c.name;
            const std::string range = continuing.requests().back().header("range");
            EXPECT_EQ(range.rfind("bytes=", 0), 0u) << c.name << ": " << range;
            EXPECT_NE(range, "bytes=0-") << c.name;
        }
    }
    SlowMirror::setBound(SlowMirror::kWindowSeconds, SlowMirror::kFloorBytesPerSecond);
    SlowMirror::forgetSpeeds();
}

// What counts as slow follows what the other mirrors delivered: on a line where every
// mirror is slow, one as fast as the others is kept; a player's cap never makes one slow.
TEST(Download, SlowMeansSlowBesideTheOtherMirrors) {
    SlowMirror::forgetSpeeds();
    const int64_t floor = SlowMirror::kFloorBytesPerSecond;
    EXPECT_EQ(SlowMirror::threshold("https://a/", 0), floor);
    EXPECT_EQ(SlowMirror::threshold("https://a/", 100000), 50000);
    const auto t0 = SlowMirror::Clock::now();
    SlowMirror("https://a/", 0, t0).finish(int64_t{400} << 10, t0 + std::chrono::seconds(10)); // 40 KiB/s
    EXPECT_EQ(SlowMirror::threshold("https://b/", 0), (int64_t{40} << 10) / 4);
    EXPECT_EQ(SlowMirror::threshold("https://a/", 0), floor); // its own speed does not excuse it
    SlowMirror("https://c/", 0, t0).finish(int64_t{100} << 20, t0 + std::chrono::seconds(1));
    EXPECT_EQ(SlowMirror::threshold("https://a/", 0), floor);
    SlowMirror::forgetSpeeds();
}

// Resuming from the mirror that sent the first bytes asks for the rest only while its
// copy is still that version; a copy replaced in between comes whole, never spliced.
TEST(Download, ResumeAfterTheFileWasReplacedTakesTheNewFileWhole) {
    const std::string before = makeBody(200000, 1), after = makeBody(200000, 2);
    std::atomic<bool> replaced{false};
    std::atomic<size_t> sent{0};
    TestServer server;
    server.on("/item", [&](Exchange& ex) {
        const std::string& body = replaced ? after : before;
        const std::string etag = replaced ? "\"v2\"" : "\"v1\"";
        if (!replaced) {
            // The first answer breaks off halfway, as a killed run would leave it.
            if (ex.sendHead(200, static_cast<int64_t>(body.size()), {{"ETag", etag}}))
                ex.send(std::string_view(body).substr(0, body.size() / 2));
            ex.dropConnection();
            return;
        }
        unsigned long long from = 0;
        std::sscanf(ex.request().header("range").c_str(), "bytes=%llu-", &from);
        if (ex.request().hasHeader("if-range") && ex.request().header("if-range") != etag) from = 0;
        sent += body.size() - from;
        Headers headers = {{"ETag", etag}};
        if (from != 0)
            headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                                      "/" + std::to_string(body.size()));
        ex.reply(from != 0 ? 206 : 200, std::string_view(body).substr(from), headers);
    });
    auto urls = listOf({server.baseURL()});
    PartFile part;
    DownloadUtil::PartOrigin origin;
    {
        auto file = part.open();
        EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true, 200000, nullptr, nullptr, &origin),
                  FAIL_TO_DOWNLOAD);
    }
    EXPECT_EQ(origin.mirror, server.baseURL());
    EXPECT_EQ(origin.validator, "\"v1\"");
    replaced = true;
    {
        auto file = part.open();
        EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true, 200000, nullptr, nullptr, &origin), SUCCESS);
    }
    EXPECT_TRUE(part.read() == after);
    EXPECT_EQ(server.requests().back().header("if-range"), "\"v1\"");
    EXPECT_EQ(sent.load(), after.size()); // the new file once, no spliced tail before it
    EXPECT_EQ(origin.validator, "\"v2\"");
}

// Documents may arrive in a content coding (a store that keeps them gzip-coded) and are
// read decoded; packages are asked for as stored, since ranges address those bytes.
TEST(Download, DocumentsAreReadDecodedAndFilesAskedForAsStored) {
    const std::string text = "{\"version\": \"7\", \"pad\": \"" + std::string(5000, 'x') + "\"}";
    PartFile plain;
    plain.write(text);
    FILE* pipe = ::popen(("gzip -c '" + plain.path.string() + "'").c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string coded;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) coded.append(chunk, n);
    ::pclose(pipe);
    ASSERT_LT(coded.size(), text.size());

    TestServer server;
    server.on("/doc", [coded](Exchange& ex) { ex.reply(200, coded, {{"Content-Encoding", "gzip"}}); });
    server.on("/item", respond::ranged(text));
    auto urls = listOf({server.baseURL()});
    std::string got;
    EXPECT_EQ(DownloadUtil::downloadText(urls, "/doc", [&](const char* t, const char*) {
        got = t;
        return SUCCESS;
    }, 5), SUCCESS);
    EXPECT_EQ(got, text);
    EXPECT_NE(server.requests().back().header("accept-encoding").find("gzip"), std::string::npos);

    PartFile part;
    {
        auto file = part.open();
        EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, false), SUCCESS);
    }
    EXPECT_EQ(server.requests().back().header("accept-encoding"), "identity");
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
        uint64_t tapFrom; // where the tap's first bytes go
    } cases[] = {
        {"fresh", 0, {ranged.baseURL()}, 0},
        {"resumed part", (5u << 20) + 3, {ranged.baseURL()}, (5u << 20) + 3},
        {"range ignored, started over", 4321, {ignoring.baseURL()}, 0},
        {"dropped, continued on the next mirror", 0, {dropping.baseURL(), ranged.baseURL()}, 0},
    };
    for (const Case& c : cases) {
        PartFile part;
        part.write(body.substr(0, c.kept));
        URLConfig::URLs urls;
        for (const auto& base : c.mirrors) urls.add(base, false);
        _Util::Sha256Stream digest;
        RecordingTap tap;
        {
            _Util::FilePtr file(_Util::fopen(part.path.string().c_str(), _Util::FMODE_APPEND_READ));
            EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", file, true, static_cast<int64_t>(body.size()), nullptr,
                                                 &digest, nullptr, &tap),
                      SUCCESS)
                << c.name;
        }
        EXPECT_TRUE(part.read() == body) << c.name;
        EXPECT_EQ(digest.bytes(), body.size()) << c.name;
        EXPECT_EQ(digest.hexDigest(), sha256sumOf(part.path)) << c.name;
        // The tap saw every byte that reached the file, at its place, with no hole.
        EXPECT_EQ(c.tapFrom, tap.first) << c.name;
        EXPECT_FALSE(tap.gap) << c.name;
        EXPECT_TRUE(tap.bytes == body.substr(c.tapFrom)) << c.name;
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
    RecordingTap tap;
    EXPECT_EQ(DownloadUtil::downloadFile(urls, "/item", full, false, 0, nullptr, &digest, nullptr, &tap),
              NOT_ENOUGH_DISK_FREE_SPACE);
    EXPECT_EQ(digest.bytes(), 0u);
    EXPECT_TRUE(tap.bytes.empty());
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
