// Transfers against a real loopback server: statuses, headers, redirects, TLS, ranges.
#include "NetFixture.h"

#include <curl/curl.h>

#include <thread>
#include <vector>

using hovtest::Tls;
using hovtest::TestServer;
namespace respond = hovtest::respond;

namespace {

// One row pairs a server answer (code and body) with what the fetch must report. Result, success
// and canceled are separate columns because they vary independently: a 304 ends with CURLE_OK and
// no cancel, yet is no success.
struct StatusCase {
    const char* name;
    int code;
    const char* body;
    int result;
    bool success;
    bool canceled;
};

// Whether an error status also becomes a libcurl error depends on its body. A 500 with "oops"
// offers a chunk that is refused, giving CURLE_WRITE_ERROR and canceled; a 500 with an empty body
// offers no chunk, so the result is CURLE_OK and only the status shows the failure.
const StatusCase kStatusCases[] = {
    {"ok", 200, "hello", CURLE_OK, true, false},
    {"noContent", 204, "", CURLE_OK, true, false},
    {"notModified", 304, "", CURLE_OK, false, false},
    // An error page never reaches the output: its first chunk is refused.
    {"notFoundWithBody", 404, "no such file", CURLE_WRITE_ERROR, false, true},
    {"serverErrorEmpty", 500, "", CURLE_OK, false, false},
    {"serverErrorWithBody", 500, "oops", CURLE_WRITE_ERROR, false, true},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// StatusCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTest : public NetTest, public ::testing::WithParamInterface<StatusCase> {};

} // namespace

// The body check uses integer division to pick out the 2xx class: 204 / 100 is 2, so the case's
// own body is expected, while 304 / 100 is 3 and the output must be empty.
TEST_P(StatusTest, resultStatusAndOutputFollowTheAnswer) {
    const StatusCase& c = GetParam();
    TestServer server;
    server.on("/r", respond::status(c.code, c.body));

    const Outcome out = fetch(server.url("/r"));

    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.status, c.code);
    EXPECT_EQ(out.success, c.success);
    EXPECT_EQ(out.canceled, c.canceled);
    // The output string is emptied before the transfer and only ever holds a 2xx body.
    EXPECT_EQ(out.body, c.code / 100 == 2 ? std::string(c.body) : std::string());
}

// The row's name becomes the last part of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, StatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetTest, transfersOnSeveralThreadsAtOnceEachGetTheirOwnBody) {
    TestServer server(Tls::Trusted);
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 4; ++i) {
        // The second argument differs per body, so that a body delivered to the wrong thread shows
        // up as a mismatch.
        bodies.push_back(hovtest::makeBody(300000, i + 1));
        server.on("/f" + std::to_string(i), respond::status(200, bodies.back()));
    }
    // Sized before the threads start: each thread assigns only its own element and the vector
    // never reallocates, so no lock is needed.
    std::vector<Outcome> outs(bodies.size());
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while earlier threads may still
    // be reading theirs; the rest is captured by reference and outlives the joins.
    for (size_t i = 0; i < bodies.size(); ++i)
        threads.emplace_back([&, i] { outs[i] = fetch(server.url("/f" + std::to_string(i))); });
    // All threads must be joined before outs is read below.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_TRUE(outs[i].success) << i << ": " << outs[i].result;
        // Compared inside EXPECT_TRUE so that a mismatch prints the index rather than two bodies
        // of 300000 bytes.
        EXPECT_TRUE(outs[i].body == bodies[i]) << i;
    }
}

TEST_F(NetTest, aRefusedConnectionHasNoStatusAndKeepsItsURL) {
    uint16_t port;
    {
        // The server lives only for this block. It hands out a port that was really in use, and
        // once it is gone the fetch below is expected to find no listener there.
        TestServer gone;
        port = gone.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    const Outcome out = fetch(url);
    EXPECT_EQ(out.result, CURLE_COULDNT_CONNECT);
    // No answer arrived, so there is no status line to take a code from and the status stays 0.
    EXPECT_EQ(out.status, 0);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.finalURL, url);
}

TEST_F(NetTest, contentLengthIsTheAnnouncedBodyOrMinusOneWhenNoneWasSent) {
    TestServer server;
    server.on("/sized", respond::status(200, std::string(1234, 'x')));
    server.on("/chunked", [](hovtest::Exchange& ex) {
        ex.sendHead(200, -1, {{"Transfer-Encoding", "chunked"}});
        // One chunk of 3 bytes, then the zero-sized chunk that ends the body. libcurl strips this
        // framing, so the output is "abc", and no total length was ever announced.
        ex.send("3\r\nabc\r\n0\r\n\r\n");
    });
    EXPECT_EQ(fetch(server.url("/sized")).contentLength, 1234);
    const Outcome chunked = fetch(server.url("/chunked"));
    EXPECT_EQ(chunked.body, "abc");
    EXPECT_EQ(chunked.contentLength, -1);
}

TEST_F(NetTest, postSendsBodyHeadersAndUserAgentOnTheWire) {
    TestServer server;
    server.on("/log", respond::status(200, "ok"));
    const std::string records = R"([{"LogSeq":1}])";

    // The null header sits between two real ones on purpose: both are checked on the wire below,
    // which shows that a null neither ends nor spoils the list.
    const Outcome out = fetch(server.url("/log"), [&](CURLWrapper& req) {
        req.setMethod(CURLWrapper::POST)
            .addHttpHeader("Content-Type: application/json")
            .addHttpHeader(nullptr)
            .addHttpHeader("x-api-key: k123")
            .setUserAgent("HOV.Launcher/1.2")
            .setPostBody(records.c_str());
    });

    ASSERT_TRUE(out.success) << out.result;
    const auto reqs = server.requests();
    // An ASSERT, because the checks below index reqs[0] and must not run on an empty list.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, records);
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("x-api-key"), "k123");
    EXPECT_EQ(reqs[0].header("user-agent"), "HOV.Launcher/1.2");
}

TEST_F(NetTest, postWithoutBodySendsAnEmptyOneInsteadOfReadingStandardInput) {
    TestServer server;
    server.on("/p", respond::status(200, "ok"));
    const Outcome out = fetch(server.url("/p"), [](CURLWrapper& req) { req.setMethod(CURLWrapper::POST); });
    ASSERT_TRUE(out.success) << out.result;
    // Given a POST with neither data nor size, libcurl falls back to its read callback, which by
    // default reads stdin and could block the test. An announced length of 0 proves that an
    // explicit empty body was set.
    EXPECT_EQ(server.requests().at(0).header("content-length"), "0");
}

TEST_F(NetTest, getFollowsRedirectsOnTheSameHostAndToAnotherPort) {
    TestServer a, b;
    // Registered from the end of the chain backwards: /hop leads to /moved by a relative Location,
    // and /moved leads to the other server by an absolute one.
    b.on("/final", respond::status(200, "arrived"));
    a.on("/moved", respond::redirect(301, b.url("/final")));
    a.on("/hop", respond::redirect(302, "/moved"));

    const Outcome out = fetch(a.url("/hop"));

    EXPECT_TRUE(out.success) << out.result;
    EXPECT_EQ(out.body, "arrived");
    EXPECT_EQ(out.finalURL, b.url("/final"));
    // /hop and /moved; the third request went to the other server.
    EXPECT_EQ(a.requestCount(), 2u);
}

TEST_F(NetTest, secureRequestRefusesARedirectToPlainHttp) {
    TestServer secure(Tls::Trusted), plain;
    // The plain server would answer with 200, so a followed redirect would show up as a body and a
    // request count instead of passing unnoticed.
    plain.on("/x", respond::status(200, "downgraded"));
    secure.on("/x", respond::redirect(302, plain.url("/x")));

    const Outcome out = fetch(secure.url("/x"));

    EXPECT_EQ(out.result, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(plain.requestCount(), 0u);
    EXPECT_EQ(out.body, "");
}

TEST_F(NetTest, postFollowsNoRedirectSoItsHeadersStayWithTheFirstServer) {
    TestServer api(Tls::Trusted), elsewhere(Tls::Trusted);
    elsewhere.on("/steal", respond::status(200, "thanks"));
    // A 307 asks the client to repeat the same method and body at the new address, so following it
    // would carry the x-api-key header and the records along.
    api.on("/log", respond::status(307, "", {{"Location", elsewhere.url("/steal")}}));

    const Outcome out = fetch(api.url("/log"), [](CURLWrapper& req) {
        req.setMethod(CURLWrapper::POST).addHttpHeader("x-api-key: secret").setPostBody("[]");
    });

    // The redirect is simply the final answer. Its body is empty, so no chunk is refused and the
    // result stays CURLE_OK; the caller has to look at the status or at success.
    EXPECT_EQ(out.result, CURLE_OK);
    EXPECT_EQ(out.status, 307);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(elsewhere.requestCount(), 0u);
}

namespace {

struct TlsCase {
    const char* name;
    Tls server;
    const char* variable;  // the variable naming the test CA; null: neither is set
    int result;
};

// The last row shows that naming a bundle adds one trusted CA and does not switch verification
// off.
const TlsCase kTlsCases[] = {
    {"trustedThroughCurlCaBundle", Tls::Trusted, "CURL_CA_BUNDLE", CURLE_OK},
    {"trustedThroughSslCertFile", Tls::Trusted, "SSL_CERT_FILE", CURLE_OK},
    {"unknownCaWithoutBundle", Tls::Trusted, nullptr, CURLE_PEER_FAILED_VERIFICATION},
    {"selfSignedDespiteBundle", Tls::Untrusted, "CURL_CA_BUNDLE", CURLE_PEER_FAILED_VERIFICATION},
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsTest : public NetTest, public ::testing::WithParamInterface<TlsCase> {};

} // namespace

TEST_P(TlsTest, certificateIsVerifiedAgainstTheSystemStoreAndTheNamedBundle) {
    const TlsCase& c = GetParam();
    // Both variables are cleared first, so that neither the caller's environment nor an earlier
    // case decides the outcome.
    unsetenv("CURL_CA_BUNDLE");
    unsetenv("SSL_CERT_FILE");
    if (c.variable) setenv(c.variable, TestServer::caFile().c_str(), 1);
    TestServer server(c.server);
    server.on("/doc", respond::status(200, "secret"));

    const Outcome out = fetch(server.url("/doc"));

    EXPECT_EQ(out.result, c.result);
    // Verification fails during the handshake, before the request is sent, so nothing of the
    // document can arrive.
    EXPECT_EQ(out.body, c.result == CURLE_OK ? "secret" : "");
}

INSTANTIATE_TEST_SUITE_P(Trust, TlsTest, ::testing::ValuesIn(kTlsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetTest, resumeAsksForTheRestAndReceivesExactlyIt) {
    const std::string body = hovtest::makeBody(5000);
    TestServer server(Tls::Trusted);
    server.on("/f", respond::ranged(body));

    // Driven directly instead of through fetch, because the range state is read from the request
    // object after the transfer. The null pool means that nothing can cancel it.
    CURLWrapper req(nullptr);
    std::string out;
    req.setURL(server.url("/f")).setResumeFrom(100).setOutput(out);
    const int result = req.perform();

    EXPECT_EQ(result, CURLE_OK);
    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=100-");
    EXPECT_TRUE(req.isRangeHonoured());
    // The length is that of the part sent, not of the whole file: 5000 - 100 = 4900.
    EXPECT_EQ(req.getContentLength(), 4900);
    EXPECT_TRUE(out == body.substr(100));
}

TEST_F(NetTest, serverIgnoringTheRangeFailsBeforeAnyByteIsAppended) {
    TestServer server;
    server.on("/f", respond::ignoringRange(hovtest::makeBody(5000)));

    CURLWrapper req(nullptr);
    std::string out;
    req.setURL(server.url("/f")).setResumeFrom(100).setOutput(out);
    const int result = req.perform();

    // A 200 carries the file from byte 0. Appending it to the 100 bytes a caller already holds
    // would corrupt the result, so the transfer has to fail although the status looks good.
    EXPECT_EQ(result, CURLE_RANGE_ERROR);
    EXPECT_EQ(req.getHttpStatusCode(), 200);
    EXPECT_FALSE(req.isRangeHonoured());
    EXPECT_TRUE(out.empty());
}

// libcurl treats 416 on a resume as "nothing left to fetch": no error, the status tells.
TEST_F(NetTest, rangePastTheEndReports416AndWritesNothing) {
    TestServer server;
    // With 50 bytes the last valid offset is 49, so a start at 100 cannot be satisfied.
    server.on("/f", respond::ranged(hovtest::makeBody(50)));

    CURLWrapper req(nullptr);
    std::string out;
    req.setURL(server.url("/f")).setResumeFrom(100).setOutput(out);
    const int result = req.perform();

    EXPECT_EQ(result, CURLE_OK);
    EXPECT_EQ(req.getHttpStatusCode(), 416);
    // The result alone would pass for a finished download; isSuccess also weighs the status.
    EXPECT_FALSE(req.isSuccess(result));
    EXPECT_TRUE(out.empty());
}
