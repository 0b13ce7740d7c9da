// Transfers that must end on their own or on request: cancel, silence, drops, full disks,
// oversized bodies.
#include "NetFixture.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

using hovtest::Tls;
using hovtest::TestServer;
namespace respond = hovtest::respond;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// What the cancelled transfer returned, whether the request saw itself as canceled, and the time
// from the cancel to its end.
struct Timed {
    int result;
    bool canceled;
    Clock::duration afterCancel;
};

// Starts a transfer on its own thread, cancels the pool from this one once the server
// has seen the request, and measures how long the transfer takes to give up.
Timed cancelWhileRunning(TestServer& server, const std::string& path) {
    // Declared before the task: locals are destroyed in reverse order and a future from std::async
    // waits in its destructor, so the pool outlives the request that points to it.
    _Util::CCancelObj::Pool pool;
    auto task = std::async(std::launch::async, [&] {
        CURLWrapper req(&pool);
        std::string out;
        req.setURL(server.url(path)).setOutput(out);
        const int result = req.perform();
        return std::make_pair(result, req.isCanceled());
    });
    // Not an ASSERT, which needs a void function; the cancel below must run in any case, or
    // task.get() could wait on a stalled transfer.
    EXPECT_TRUE(server.waitForRequests(1, 5s));
    // Gives the transfer time to settle into waiting or receiving after the request was seen.
    std::this_thread::sleep_for(200ms);
    // Taken before cancelAll, so the measured time includes the call itself.
    const auto cancelled = Clock::now();
    pool.cancelAll();
    const auto [result, canceled] = task.get();
    return {result, canceled, Clock::now() - cancelled};
}

} // namespace

TEST_F(NetTest, cancelFromAnotherThreadEndsAStalledTransferWithinAboutASecond) {
    for (Tls tls : {Tls::None, Tls::Trusted}) {
        TestServer server(tls);
        server.on("/stall", respond::stall());
        const Timed t = cancelWhileRunning(server, "/stall");
        EXPECT_NE(t.result, CURLE_OK);
        EXPECT_TRUE(t.canceled);
        // An idle libcurl transfer calls its progress callback about once a second, so the bound
        // leaves room for one such wait plus a slow machine.
        EXPECT_LT(t.afterCancel, 2500ms) << "tls " << static_cast<int>(tls);
    }
}

TEST_F(NetTest, cancelFromAnotherThreadEndsATransferStillWaitingForHeaders) {
    TestServer server;
    // Not even a status line is sent, so no body chunk ever arrives whose refusal could end the
    // transfer.
    server.on("/silent", [](hovtest::Exchange& ex) { ex.waitUntilClosed(); });
    const Timed t = cancelWhileRunning(server, "/silent");
    EXPECT_NE(t.result, CURLE_OK);
    EXPECT_LT(t.afterCancel, 2500ms);
}

TEST_F(NetTest, cancelStopsAStreamAtTheNextChunk) {
    TestServer server;
    server.on("/endless", respond::endless());
    const Timed t = cancelWhileRunning(server, "/endless");
    // Data keeps flowing here, so the cancel takes effect by refusing a chunk, which libcurl
    // reports as a write error.
    EXPECT_EQ(t.result, CURLE_WRITE_ERROR);
    EXPECT_LT(t.afterCancel, 2500ms);
}

TEST_F(NetTest, transferCancelledBeforeItStartsNeverReachesTheServer) {
    TestServer server;
    server.on("/x", respond::status(200, "x"));
    _Util::CCancelObj::Pool pool;
    CURLWrapper req(&pool);
    std::string out;
    req.setURL(server.url("/x")).setOutput(out);
    // Cancelled after the request is set up but before perform, which must notice it without
    // sending anything.
    pool.cancelAll();
    EXPECT_NE(req.perform(), CURLE_OK);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(NetTest, silentOrDripFeedingServerIsAbandonedByTheLowSpeedLimit) {
    TestServer server;
    server.on("/drip", respond::drip(std::string(1000, 'd'), 100ms));
    server.on("/stall", respond::stall());
    for (const char* path : {"/drip", "/stall"}) {
        // Gives up once the speed stays below 1000 bytes per second for one second. The drip shows
        // that a trickle of data does not keep the transfer alive.
        const Outcome out = fetch(server.url(path), [](CURLWrapper& req) { req.setLowSpeedLimit(1000, 1); });
        EXPECT_EQ(out.result, CURLE_OPERATION_TIMEDOUT) << path;
        EXPECT_FALSE(out.canceled) << path;
        // What arrived so far was delivered, so a resume can continue from it.
        EXPECT_LT(out.body.size(), 1000u) << path;
    }
}

TEST_F(NetTest, connectionDroppedMidBodyFailsAfterDeliveringWhatArrived) {
    const std::string body = hovtest::makeBody(4000);
    TestServer server;
    server.on("/f", respond::dropAfter(body, 1500));
    const Outcome out = fetch(server.url("/f"));
    // The head arrived whole, hence the status 200, but only 1500 of the 4000 body bytes followed
    // before the close.
    EXPECT_EQ(out.result, CURLE_PARTIAL_FILE);
    EXPECT_EQ(out.status, 200);
    EXPECT_TRUE(out.body == body.substr(0, 1500));
}

TEST_F(NetTest, fullDiskStopsTheTransferAndIsReportedAsAWriteFailure) {
    TestServer server;
    server.on("/endless", respond::endless());
    // Each write to this Linux device fails as if the disk were full.
    std::unique_ptr<FILE, int (*)(FILE*)> full(std::fopen("/dev/full", "wb"), &std::fclose);
    ASSERT_TRUE(full);
    // Without buffering fwrite reports the failure at once. With a buffer it could claim success
    // for small chunks and fail only at a later flush.
    std::setvbuf(full.get(), nullptr, _IONBF, 0);

    CURLWrapper req(nullptr);
    req.setURL(server.url("/endless")).setCheckedOutput([&](char* data, size_t length) {
        return std::fwrite(data, 1, length, full.get()) == length;
    });
    const int result = req.perform();

    EXPECT_EQ(result, CURLE_WRITE_ERROR);
    // These flags tell a failed output from a cancel, since both can end in CURLE_WRITE_ERROR.
    EXPECT_TRUE(req.isOutputFailed());
    EXPECT_FALSE(req.isCanceled());
    // The refused first chunk does not count as received.
    EXPECT_EQ(req.getReceivedBytes(), 0);
}

TEST_F(NetTest, bodyLargerThanTheLimitStopsTheTransfer) {
    TestServer server;
    server.on("/endless", respond::endless());
    server.on("/big", respond::status(200, std::string(10000, 'b')));

    CURLWrapper streaming(nullptr);
    std::string out;
    // An endless body gives no usable total in advance, so the limit has to be enforced while
    // chunks arrive.
    streaming.setURL(server.url("/endless")).setOutput(out).setMaxBytes(100000);
    EXPECT_EQ(streaming.perform(), CURLE_WRITE_ERROR);
    EXPECT_TRUE(streaming.isOverLimit());
    EXPECT_LE(out.size(), 100000u);

    // An announced length over the limit fails before any byte.
    CURLWrapper announced(nullptr);
    // 10000 announced bytes exceed the limit by one. The output string is reused from the transfer
    // above, so finding it empty afterwards also shows that old content was cleared.
    announced.setURL(server.url("/big")).setOutput(out).setMaxBytes(9999);
    EXPECT_EQ(announced.perform(), CURLE_FILESIZE_EXCEEDED);
    EXPECT_TRUE(announced.isOverLimit());
    EXPECT_TRUE(out.empty());
}
