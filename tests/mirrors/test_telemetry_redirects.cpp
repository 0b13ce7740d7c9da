// The telemetry endpoint answers its POST with a redirect: the records and the API key stay
// with the first server, the redirect target hears nothing, and the run goes on regardless.
#include "MirrorFixture.h"

using namespace e2e;
using namespace mirrors;
using hovtest::Tls;
namespace respond = hovtest::respond;

namespace {

struct RedirectCase {
    const char* name;
    int status;
    Tls target;  // the redirect target: another port over TLS, or plain HTTP
};

const RedirectCase kRedirects[] = {
    {"temporaryRedirectToAnotherServer", 307, Tls::Trusted},
    {"permanentRedirectToPlainHttp", 308, Tls::None},
    {"foundToAnotherServer", 302, Tls::Trusted},
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class TelemetryRedirect : public MirrorTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(TelemetryRedirect, neitherKeyNorRecordsReachTheTargetAndTheRunSucceeds) {
    const RedirectCase& c = GetParam();
    hovtest::TestServer target(c.target);
    target.on("/rum", respond::status(204));
    hovtest::TestServer endpoint(Tls::Trusted);
    endpoint.on("/rum", respond::redirect(c.status, target.url("/rum")));
    publishAndInstall({}, true, endpoint.url("/rum"));

    const LauncherRun run = runLauncherFresh();
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE("", waitForLoaderReport()) << "the loader did not start\n" << run.output;
    expectInstalled("1");

    // The endpoint was asked (with the key) and the target never was.
    ASSERT_TRUE(endpoint.waitForRequests(1, std::chrono::seconds(5)));
    for (const auto& r : endpoint.requests()) {
        EXPECT_EQ("POST", r.method);
        EXPECT_EQ("e2e-key", r.header("x-api-key"));
    }
    for (const auto& r : target.requests())
        ADD_FAILURE() << r.method << " " << r.target << " key '" << r.header("x-api-key") << "' reached the target";
    EXPECT_EQ(0u, target.requestCount());
}

INSTANTIATE_TEST_SUITE_P(Mirrors, TelemetryRedirect, ::testing::ValuesIn(kRedirects),
                         [](const ::testing::TestParamInfo<RedirectCase>& info) { return info.param.name; });

} // namespace
