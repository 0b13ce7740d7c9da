// The reporter against real loopback receivers: batching, retries, endpoint changes, exit,
// and the rule that records and key never travel over plain http off the machine.
#include "RumFixture.h"
#include "TestFiles.h"
#include "TextShape.h"

#include "IDFactory.h"
#include "LogBuilder.h"
#include "LogReporter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iconv.h>
#include <unistd.h>
#include <memory>
#include <thread>

using namespace rumtest;
using hovtest::TestServer;
using hovtest::Tls;
namespace LogFactory = RUM::LogFactory;
using RUM::LogReporter;

namespace {

// Drives LogReporter against loopback servers and looks at both ends: the requests a server
// received and the lines the reporter logged. Records go in through enQueue, a worker posts the
// queue as a JSON array when flushed, and onExiting sends what is left. Tests keep in step with
// the worker through waitForRequests and LogTap, so the order of queueing, waiting and stopping
// decides which record lands in which batch. The logger, the common values and the environment
// belong to the whole process, so log counts are compared with a value taken beforehand.
constexpr const char* kFailed = "- failed to perform rum";
// Both texts are looked for inside log lines and must stay in step with the reporter's wording. A
// mismatch shows up as a wait that runs into LogTap's ten-second timeout.
constexpr const char* kRefused = "- refused rum endpoint";

// Sends only on flush or exit: a poll fast enough for quick tests, a cycle that never comes.
std::unique_ptr<LogReporter> quickReporter() {
    auto reporter = std::make_unique<LogReporter>();
    reporter->setTimingForTest(20ms, 1h);
    return reporter;
}

// Without flush the record just waits in the queue, and the next flushed one takes it along. That
// is how the tests put several records into one batch.
void record(LogReporter& reporter, const char* name, bool flush = false) {
    auto builder = LogFactory::track(name);
    reporter.enQueue(builder, flush);
}

} // namespace

TEST_F(RumTest, flushedRecordsArriveAsOneArrayInQueueOrderWithKeyAndStamps) {
    TestServer server;
    server.on("/rum", hovtest::respond::status(200, "{}"));
    Endpoint endpoint;
    endpoint.set(server.url("/rum"), "secret-key");
    RUM::updateCommonValues({{"GameCode", "KX"}, {"LogSource", "HOV.launcher"}});

    // The process-wide reporter at its real timing, reached the way the launcher reaches it.
    auto& reporter = _Util::TSingletone<LogReporter>::getInstance();
    reporter.init(endpoint.provider());
    const auto started = std::chrono::steady_clock::now();
    // The builder's own enQueue names no reporter and so reaches the process-wide one set up
    // above. Only the third call asks for a flush, so the first two have to wait and travel with
    // it.
    LogFactory::track("first").putValueString("RunFilePath", "/opt/hov").enQueue(false);
    LogFactory::error("second").enQueue(false);
    LogFactory::track("third").putValueLong("size", 7).enQueue(true);

    ASSERT_TRUE(server.waitForRequests(1, 3s));
    // Well inside the 30-second cycle: the flush woke the worker.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Once the reporter is stopped no further post can arrive, which makes the count of one below
    // final.
    reporter.onExiting();

    const auto posts = postsTo(server, "/rum");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("x-api-key"), "secret-key");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
    EXPECT_EQ(logNames(posts[0].body), (std::vector<std::string>{"first", "second", "third"}));

    _Util::JsonDocument batch;
    ASSERT_TRUE(_Util::parse(batch, posts[0].body.c_str()));
    const auto& first = batch[0];
    std::vector<std::string> order;
    for (const auto& m : first.GetObject()) order.emplace_back(m.name.GetString());
    // Guards the begin() + 6 below. The order is compared for six members only, because the common
    // values come after them and other tests may have added names of their own.
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
              (std::vector<std::string>{"LogClass", "LogName", "~", "LogVersion", "LogTime", "LogSeq"}));
    EXPECT_STREQ(first["~"]["s@RunFilePath"].GetString(), "/opt/hov");
    // Nothing was put into the second record, so it carries no payload member at all.
    EXPECT_FALSE(batch[1].HasMember("~"));
    EXPECT_STREQ(batch[1]["LogClass"].GetString(), "error");
    EXPECT_EQ(batch[2]["~"]["l@size"].GetUint64(), 7u);

    const auto& ids = _Util::TSingletone<RUM::IDFactory>::getInstance();
    for (rapidjson::SizeType i = 0; i < batch.Size(); ++i) {
        const auto& r = batch[i];
        EXPECT_EQ(r["LogVersion"].GetInt(), 3);
        EXPECT_TRUE(hasShape(r["LogTime"].GetString(), "9999-99-99T99:99:99.999")) << r["LogTime"].GetString();
        // Numbers are compared with the first of the batch, so 4, 5, 6 passes as well as 1, 2, 3.
        // Where the counter starts does not matter.
        EXPECT_EQ(r["LogSeq"].GetInt(), batch[0]["LogSeq"].GetInt() + static_cast<int>(i));
        EXPECT_STREQ(r["GameCode"].GetString(), "KX");
        EXPECT_STREQ(r["LogSource"].GetString(), "HOV.launcher");
        EXPECT_EQ(r["$PUID"].GetString(), ids.getPUID());
        EXPECT_EQ(r["$UUID"].GetString(), ids.getUUID());
    }
}

// A batch that did not get through stays and grows; once through, the next one starts afresh.
struct FailureCase {
    // Also becomes the suffix of the generated test's name, so it may hold only letters, digits
    // and underscores.
    const char* name;
    Script::Answer answer;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// RumTest is already a test fixture, so only the parameter interface is added; the environment set
// up there applies to each case.
class FailedBatchTest : public RumTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedBatchTest, isRetriedWithLaterRecordsAppendedToTheSameArray) {
    TestServer server;
    Script script;
    // Script holds this one answer and then falls back to 200, so the first post fails and the
    // second gets through.
    script.push(GetParam().answer);
    server.on("/rum", script.handler());
    // Answers 200, so a redirect that was followed would look like a delivery and leave its post
    // in this server's list.
    server.on("/elsewhere", hovtest::respond::status(200));
    Endpoint endpoint;
    endpoint.set(server.url("/rum"), "k");
    auto reporter = quickReporter();
    reporter->init(endpoint.provider());

    // LogTap keeps the lines of earlier tests too, so the wait below is for one more than were
    // there before.
    const size_t failedBefore = LogTap::get().count(kFailed);
    record(*reporter, "a");
    record(*reporter, "b", true);
    // Waiting for the logged failure places c after the first attempt. Queued sooner, it could
    // have joined a and b in the first post.
    ASSERT_TRUE(LogTap::get().waitFor(kFailed, failedBefore + 1));
    record(*reporter, "c", true);
    ASSERT_TRUE(server.waitForRequests(2, 5s));
    // The second post has been received by now, so d cannot be in it. If the delivered batch were
    // not cleared, the third post would hold a, b, c and d.
    record(*reporter, "d", true);
    ASSERT_TRUE(server.waitForRequests(3, 5s));
    reporter->onExiting();

    const auto posts = postsTo(server, "/rum");
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(logNames(posts[0].body), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(logNames(posts[1].body), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(logNames(posts[2].body), (std::vector<std::string>{"d"}));
    // A redirect is an answer, not a new address for the key.
    EXPECT_TRUE(postsTo(server, "/elsewhere").empty());
}

// After these answers the same bytes may still get through later, so the batch is kept. A 307 asks
// the client to repeat the POST with its body, so following it would carry the records to
// /elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Answers, FailedBatchTest,
    ::testing::Values(FailureCase{"serverErrorWithBody", {500, "boom", {}}},
                      FailureCase{"serverErrorEmpty", {500, "", {}}},
                      FailureCase{"redirectToElsewhere", {307, "", {{"Location", "/elsewhere"}}}},
                      FailureCase{"requestTimeout", {408, "", {}}},
                      FailureCase{"tooManyRequests", {429, "slow down", {{"Retry-After", "1"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer that calls the batch itself bad would come again for the same bytes: the batch
// is dropped, and the records after it go out on their own.
class RefusedBatchTest : public RumTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RefusedBatchTest, isDroppedAndLaterRecordsStillArrive) {
    TestServer server;
    Script script;
    script.push(GetParam().answer);
    server.on("/rum", script.handler());
    Endpoint endpoint;
    endpoint.set(server.url("/rum"), "k");
    auto reporter = quickReporter();
    reporter->init(endpoint.provider());

    record(*reporter, "a");
    record(*reporter, "b", true);
    // The first batch is already at the server here, so launcher.exit has to travel in a later
    // one. Had the batch been kept, the second post would read a, b, launcher.exit.
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    record(*reporter, "launcher.exit", true);
    ASSERT_TRUE(server.waitForRequests(2, 5s));
    reporter->onExiting();

    const auto posts = postsTo(server, "/rum");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(logNames(posts[0].body), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(logNames(posts[1].body), (std::vector<std::string>{"launcher.exit"}));
}

// These are 4xx answers too, like 408 and 429 in the suite above, which are retried. The reporter
// therefore cannot decide by the class of the status alone.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedBatchTest,
    ::testing::Values(FailureCase{"badRequest", {400, "malformed JSON", {}}},
                      FailureCase{"unauthorized", {401, "bad key", {}}},
                      FailureCase{"notFound", {404, "", {}}},
                      FailureCase{"payloadTooLarge", {413, "", {}}},
                      FailureCase{"unprocessable", {422, "bad record", {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the bytes are well-formed UTF-8, as glibc's iconv judges them.
static bool isUtf8(const std::string& bytes) {
    // Converting from UTF-8 to UTF-8 makes iconv check each sequence; the converted text itself is
    // thrown away.
    iconv_t cd = iconv_open("UTF-8", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in = bytes;
    // Twice the input plus 16 bytes, so 10 bytes get room for 36. With that much space a failure
    // can only come from the input and not from a full buffer.
    std::string out(in.size() * 2 + 16, '\0');
    // iconv moves these pointers and lowers the counts as it goes, so it gets variables of its
    // own. It also takes a non-const input pointer, hence the copy of the bytes.
    char* inPtr = in.data();
    char* outPtr = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    const size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // iconv returns -1 both for an invalid sequence and for one cut off at the end of the input,
    // so a half character at the end counts as malformed too.
    return done != static_cast<size_t>(-1) && inLeft == 0;
}

TEST_F(RumTest, textsFromOutsideArriveAsUtf8OfASaneLengthAndTheRunGoesOnReporting) {
    // A receiver as strict as a real endpoint: a body that is not UTF-8 is refused.
    TestServer server;
    server.on("/rum", [](hovtest::Exchange& ex) {
        ex.reply(isUtf8(ex.request().body) ? 200 : 400, "");
    });
    Endpoint endpoint;
    endpoint.set(server.url("/rum"), "k");
    auto reporter = quickReporter();
    reporter->init(endpoint.provider());

    // A Latin-1 error page, a cut sequence at the end, and a page of a megabyte.
    const std::string latin1 = "<html>Fehler: Datei nicht gefunden \xe4\xf6\xfc \xff\xfe</html>\xe2\x82";
    // Each round adds six bytes with two two-byte characters among them, so a limit counted in
    // bytes can fall inside a character. The loop ends at 1048578 bytes, the first multiple of six
    // past 1048576.
    std::string huge;
    while (huge.size() < (1u << 20)) huge += "\xc3\xa9t\xc3\xa9 ";
    auto builder = LogFactory::error("loadRemote.parseError");
    // One text goes in as a std::string and the other as a C string, so both overloads have to
    // clean and limit what they are given.
    builder.putValueString("content", latin1).putValueString("huge", huge.c_str());
    reporter->enQueue(builder, true);
    record(*reporter, "launcher.exit", true);
    // The posts are read right after this without a wait, which relies on onExiting returning only
    // when the last batch has been dealt with.
    reporter->onExiting();

    std::vector<std::string> names;
    for (const auto& post : postsTo(server, "/rum")) {
        EXPECT_TRUE(isUtf8(post.body));
        _Util::JsonDocument batch;
        ASSERT_TRUE(_Util::parse(batch, post.body.c_str()));
        for (const auto& r : batch.GetArray()) {
            names.emplace_back(r["LogName"].GetString());
            // launcher.exit has no payload, and reading a missing member would trip rapidjson's
            // assertion.
            if (!r.HasMember("~")) continue;
            const std::string content = r["~"]["s@content"].GetString();
            // The five stray Latin-1 bytes each become one replacement character, three before the
            // space and two after it. The cut sequence of two bytes at the end becomes a single
            // one.
            EXPECT_EQ(content, "<html>Fehler: Datei nicht gefunden \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD</html>\uFFFD");
            const std::string cut = r["~"]["s@huge"].GetString();
            EXPECT_LE(cut.size(), RUM::LogBuilder::kMaxTextBytes);
            // A UTF-8 character has at most four bytes, so stepping back to the start of one costs
            // at most three bytes below the limit.
            EXPECT_GT(cut.size(), RUM::LogBuilder::kMaxTextBytes - 4);
            EXPECT_EQ(cut, huge.substr(0, cut.size())) << "cut inside a character";
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"loadRemote.parseError", "launcher.exit"}));
}

// What the launcher's user sees of an endpoint that is refused: one line on standard error
// and one at error level in the log, however often the endpoint is set.
TEST_F(RumTest, refusedPlainHttpEndpointIsSaidOnceOnStandardErrorAndInTheLog) {
    // The listener stays registered after the test ends, so the counter must live as long as the
    // process and cannot be a local.
    static std::atomic<int> errorLines{0};
    static const bool tapped = [] {
        _Util::TSingletone<_Util::Logger>::getInstance().on([](_Util::LogLevel level, const char* line) {
            if (level == _Util::LOG_ERROR && std::strstr(line, "Telemetry is not sent")) ++errorLines;
        });
        return true;
    }();
    (void)tapped;
    // mkstemp writes the chosen name into this array, so it must be writable. From then on it
    // holds the real path that is read and removed below.
    char pattern[] = "/tmp/hov-stderr-XXXXXX";
    const int captured = mkstemp(pattern);
    ASSERT_GE(captured, 0);
    // Text still held in the stream must reach the descriptor it was written for, so stderr is
    // flushed before each switch.
    std::fflush(stderr);
    // dup2 closes the old descriptor 2, so a second one is kept to put standard error back
    // afterwards.
    const int saved = dup(2);
    dup2(captured, 2);

    Endpoint endpoint;
    auto reporter = quickReporter();
    reporter->init(endpoint.provider());
    const size_t refusals = LogTap::get().count(kRefused);
    for (int i = 0; i < 3; ++i) {
        endpoint.set("http://rum.example/v" + std::to_string(i), "k");
        record(*reporter, "r", true);
        // Each endpoint must have been judged before the next replaces it. Otherwise the worker
        // could go straight to v2, and the sentence on standard error would not name v0.
        ASSERT_TRUE(LogTap::get().waitFor(kRefused, refusals + i + 1));
    }
    // The reporter is stopped while standard error is still captured, so nothing it writes late
    // can slip past the file.
    reporter->onExiting();

    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const std::string text = hovtest::readFile(pattern);
    close(captured);
    unlink(pattern);
    EXPECT_EQ(text, "Telemetry is not sent: its endpoint http://rum.example/v0 is neither https nor on this machine.\n");
    EXPECT_EQ(errorLines.load(), 1);
}

TEST_F(RumTest, changedEndpointIsUsedFromTheNextCycleAndASecondInitChangesNothing) {
    TestServer first, second, third;
    // 204 carries no body, so delivery has to be recognised by the status alone.
    for (TestServer* s : {&first, &second, &third}) s->on("/rum", hovtest::respond::status(204));
    Endpoint endpoint, other;
    endpoint.set(first.url("/rum"), "key-1");
    other.set(third.url("/rum"), "key-3");
    auto reporter = quickReporter();
    reporter->init(endpoint.provider());
    // This provider leads to the third server, so a post arriving there would show that the second
    // init had taken effect.
    reporter->init(other.provider());

    record(*reporter, "one", true);
    // The first record must have arrived before the endpoint changes, or it could be sent to the
    // second server along with the other.
    ASSERT_TRUE(first.waitForRequests(1, 5s));
    endpoint.set(second.url("/rum"), "key-2");
    record(*reporter, "two", true);
    ASSERT_TRUE(second.waitForRequests(1, 5s));
    reporter->onExiting();

    EXPECT_EQ(first.requestCount(), 1u);
    EXPECT_EQ(third.requestCount(), 0u);
    const auto posts = postsTo(second, "/rum");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("x-api-key"), "key-2");
    EXPECT_EQ(logNames(posts[0].body), (std::vector<std::string>{"two"}));
}

TEST_F(RumTest, plainHttpOffTheMachineIsRefusedAndHttpsHasNoPlainTwin) {
    // Any plain-http request curl makes lands here, the target host never gets one.
    TestServer trap;
    // curl honours http_proxy for plain http only. SetUp has cleared the other proxy variables, so
    // requests to the https server still go there directly.
    setenv("http_proxy", trap.baseURL().c_str(), 1);
    TestServer secure(Tls::Trusted);
    Script script;
    secure.on("/rum", script.handler());
    Endpoint endpoint;
    auto reporter = quickReporter();
    reporter->init(endpoint.provider());

    // Text before an @ is user information, so the host in the fourth entry is rum.example and not
    // 127.0.0.1. The fifth merely begins with localhost, the sixth has no scheme, and the last is
    // on this machine but is neither http nor https.
    const char* const refused[] = {
        "http://rum.example/v1",           "http://192.0.2.7:8080/rum",  "HTTP://10.1.2.3/rum",
        "http://127.0.0.1@rum.example/r",  "http://localhost.example/r", "rum.example/rum",
        "ftp://127.0.0.1/rum",
    };
    size_t refusals = LogTap::get().count(kRefused);
    for (const char* url : refused) {
        endpoint.set(url, "k");
        record(*reporter, url, true);
        // The expected count rises by one for each address, so the wait is for this address's own
        // line. The comparison after the loop then shows that no "again" added another.
        ASSERT_TRUE(LogTap::get().waitFor(kRefused, ++refusals)) << url;
        record(*reporter, "again", true); // the same endpoint is not judged (or logged) again
    }
    // Everything refused is still queued and goes out once a secure endpoint is known: in
    // one batch, or two when the worker woke for the last "again" after the change.
    endpoint.set(secure.url("/rum"), "k");
    record(*reporter, "secure", true);
    // Counts records and not posts, since the same records may arrive in one batch or in two.
    const auto sent = [&] {
        size_t n = 0;
        for (const auto& post : postsTo(secure, "/rum")) n += logNames(post.body).size();
        return n;
    };
    // Seven addresses with two records each plus "secure" make 15 records. The loop gives them up
    // to 250 times 20 ms, which is five seconds.
    for (int i = 0; i < 250 && sent() < 2 * std::size(refused) + 1; ++i) std::this_thread::sleep_for(20ms);
    // The loop also ends when its time is up, so the total is checked here. It would also differ
    // if a record had been sent twice.
    EXPECT_EQ(sent(), 2 * std::size(refused) + 1);
    const size_t batches = postsTo(secure, "/rum").size();
    EXPECT_LE(batches, 2u);
    EXPECT_EQ(LogTap::get().count(kRefused), refusals);

    // A failing https endpoint is retried as is; no http:// twin is tried.
    script.push({500, "", {}});
    // With a cycle of an hour the failed batch waits for onExiting: the flush meets the first 500
    // and the exit meets the second. That makes batches + 2 posts and no third attempt.
    script.push({500, "", {}});
    record(*reporter, "after", true);
    ASSERT_TRUE(secure.waitForRequests(batches + 1, 5s));
    reporter->onExiting();
    EXPECT_EQ(postsTo(secure, "/rum").size(), batches + 2);
    EXPECT_EQ(trap.requestCount(), 0u);
    unsetenv("http_proxy");
}

TEST_F(RumTest, endpointRuleAcceptsTlsAndLoopbackOnly) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://rum.example/v1", true},       {"HTTPS://rum.example/v1", true},
        {"http://127.0.0.1:8080/rum", true},    {"http://127.9.8.7/rum", true},
        {"http://localhost:1/rum", true},       {"http://LOCALHOST/rum", true},
        {"http://[::1]:9/rum", true},           {"http://rum.example/v1", false},
        {"http://128.0.0.1/rum", false},        {"http://[::2]/rum", false},
        {"http://127.0.0.1.example/rum", false}, {"http://localhost@rum.example/", false},
        {"http://127.0.0.1:80@10.0.0.1/", false}, {"rum.example/v1", false},
        {"file:///etc/passwd", false},          {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(LogReporter::isAllowedEndpoint(c.url), c.allowed) << c.url;
}

TEST_F(RumTest, exitSendsTheFinalBatchIncludingRecordsQueuedBeforeInit) {
    TestServer server;
    server.on("/rum", hovtest::respond::status(200));
    Endpoint endpoint;
    endpoint.set(server.url("/rum"), "k");
    LogReporter reporter; // real timing: nothing would go out for 30 seconds
    // There is no provider yet at this point, so the record has to be kept until init supplies
    // one.
    record(reporter, "early");
    reporter.init(endpoint.provider());
    record(reporter, "launcher.exit", true);
    // Queued without a flush and with the next cycle 30 seconds away, so it depends on the exit to
    // be sent if it misses the flushed batch.
    record(reporter, "late");

    const auto started = std::chrono::steady_clock::now();
    reporter.onExiting();
    // Ten seconds is well below the 30-second cycle, so the exit cannot have waited for the cycle
    // to come round.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    reporter.onExiting(); // a second stop is harmless

    // "late" may join the flushed batch or go out in one of its own, so the names are gathered
    // over all posts and only their order is fixed.
    std::vector<std::string> sent;
    for (const auto& post : postsTo(server, "/rum"))
        for (auto& name : logNames(post.body)) sent.push_back(name);
    EXPECT_EQ(sent, (std::vector<std::string>{"early", "launcher.exit", "late"}));
}

TEST_F(RumTest, concurrentEnqueuesGetUniqueGapFreeSequenceNumbersInQueueOrder) {
    TestServer server;
    server.on("/rum", hovtest::respond::status(200));
    Endpoint endpoint;
    endpoint.set(server.url("/rum"), "k");
    auto reporter = quickReporter();
    reporter->init(endpoint.provider());

    // Eight threads with 150 records each must yield 1200 sequence numbers.
    constexpr int kThreads = 8, kEach = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Common values change under the enqueues, as the start-up does.
                if (i % 50 == 0) RUM::updateCommonValues({{"Thread" + std::to_string(t), "x"}});
                // Flushes fall at i = 0, 37, 74, 111 and 148, five for each thread, so batches are
                // taken from the queue while other threads still add to it.
                record(*reporter, "burst", i % 37 == 0);
            }
        });
    // All threads must be done before the reporter stops, or records could be queued after its
    // final batch.
    for (auto& t : threads) t.join();
    reporter->onExiting();

    std::vector<int> seqs;
    for (const auto& post : postsTo(server, "/rum")) {
        _Util::JsonDocument batch;
        ASSERT_TRUE(_Util::parse(batch, post.body.c_str()));
        for (const auto& r : batch.GetArray()) seqs.push_back(r["LogSeq"].GetInt());
    }
    // The right count together with steps of exactly one rules out gaps and duplicates alike.
    ASSERT_EQ(seqs.size(), static_cast<size_t>(kThreads * kEach));
    // In arrival order already: the queue is in sequence order, and nothing is missing.
    for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[0] + static_cast<int>(i)) << i;
}

TEST_F(RumTest, destroyingAnIdleOrBusyReporterNeverHangs) {
    TestServer server;
    // This receiver takes the request and leaves it without an answer, so the transfer stays open.
    server.on("/rum", hovtest::respond::stall());
    Endpoint endpoint;
    endpoint.set(server.url("/rum"), "k");

    auto idle = quickReporter();
    idle->init(endpoint.provider());
    const auto idleStart = std::chrono::steady_clock::now();
    // onExiting is not called first, so the destructor itself has to wake and end the waiting
    // worker.
    idle.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - idleStart, 3s);

    auto busy = quickReporter();
    busy->init(endpoint.provider());
    record(*busy, "stuck", true);
    // The request must have reached the server before the reporter is destroyed, or the test might
    // never meet a transfer in flight.
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    const auto busyStart = std::chrono::steady_clock::now();
    busy.reset(); // the transfer in flight would otherwise run into its 30-second limit
    // Five seconds is far below the transfer's own limit, so passing means that destruction cut
    // the transfer short.
    EXPECT_LT(std::chrono::steady_clock::now() - busyStart, 5s);
}
