// Telemetry of failed requests and failed patches, as a loopback receiver sees it.
#include "CURLWrapper.h"
#include "LogBuilder.h"
#include "LogReporter.h"
#include "PatchApplyRTP.h"
#include "PatchBuilder.h"
#include "RequestURL.h"
#include "TestHost.h"
#include "TestServer.h"
#include "Util.h"
#include "Util_SysInfo.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>

using namespace Launcher;
using namespace hovtest;
namespace fs = std::filesystem;

namespace {

// Values are kept as text whatever their JSON type, so a status code of 500 is compared as "500".
struct Record {
    std::string name;
    std::map<std::string, std::string> values;
};

// Starts the process-wide reporter once, posting to a receiver that lives for the program.
TestServer& receiver() {
    // Function-local statics are set up by the first call. Later calls return the same server and
    // do not start the reporter again.
    static TestServer server;
    static bool started = [] {
        server.on("/rum", respond::status(200));
        _Util::TSingletone<RUM::LogReporter>::getInstance().init(
            [url = server.url("/rum")](std::string& u, std::string& key, int& revision) {
                // The revision is both input and output: a caller that already holds revision 1 is
                // told there is nothing new, any other gets the address, the key and the new
                // revision.
                if (revision == 1) return false;
                u = url;
                key = "k";
                revision = 1;
                return true;
            });
        return true;
    }();
    (void)started;
    return server;
}

// Stops the reporter, which sends what is queued, and returns every record received.
std::vector<Record> sentRecords() {
    TestServer& server = receiver();
    _Util::TSingletone<RUM::LogReporter>::getInstance().onExiting();
    server.waitForRequests(1, std::chrono::seconds(10)); // the receiver records after it answers
    std::vector<Record> out;
    for (const auto& request : server.requests()) {
        rapidjson::Document doc;
        doc.Parse(request.body.c_str());
        // A body that is not a JSON array holds no records and is passed by.
        if (!doc.IsArray()) continue;
        for (const auto& r : doc.GetArray()) {
            Record record{r["LogName"].GetString(), {}};
            // The fields sit in the "~" object, which a record may lack. Strings are taken as they
            // are and anything else is read as a 64-bit integer, so a field of another type, such
            // as a fraction or a boolean, does not fit here.
            if (r.HasMember("~"))
                for (const auto& m : r["~"].GetObject())
                    record.values[m.name.GetString()] =
                        m.value.IsString() ? m.value.GetString() : std::to_string(m.value.GetInt64());
            out.push_back(std::move(record));
        }
    }
    return out;
}

// The order of arrival is kept. The checks below rely on it when they take index 0 for the first
// failure and index 1 for the second.
std::vector<Record> named(const std::vector<Record>& all, const std::string& name) {
    std::vector<Record> out;
    for (const auto& r : all)
        if (r.name == name) out.push_back(r);
    return out;
}

} // namespace

// One program, one reporter: the requests and patches first, then what the receiver got.
TEST(Records, FailuresOfRequestsAndPatchesAreReportedOnceEach) {
    // The reporter has to be running before the first request fails, so this call comes first
    // although its result is not used.
    receiver();
    // One host for the whole program: its exit would stop the process-wide reporter.
    TestHost host;
    TestServer server;
    server.on("/empty500", respond::status(500));
    server.on("/404", respond::status(404, "missing page"));
    server.on("/ok", respond::status(200, "fine"));
    server.on("/stall", respond::stall());
    std::string deadURL;
    {
        // The server ends with this block, which leaves a well-formed URL whose port no longer has
        // a listener.
        TestServer gone;
        deadURL = gone.url("/x");
    }
    CRequestURL::setDefaultUserAgent("HOV.Launcher", "0.0.0.95");
    // The order matters twice: the records are checked by position, and /ok must be the last
    // request for the user agent check that follows. Of the four, only the dead address and the
    // empty 500 are expected to leave a record; the 404 that comes with a text is not.
    for (const std::string& url : {deadURL, server.url("/empty500"), server.url("/404"), server.url("/ok")}) {
        std::string body;
        CRequestURL request(nullptr);
        request.setURL(url).setOutput(body);
        request.perform();
    }
    EXPECT_EQ(server.requests().back().header("user-agent"),
              "Mozilla/5.0 (" + _Util::getOSFullname() + "; " + _Util::getOSVersion() + "; X86_64) HOV.Launcher/0.0.0.95");
    {
        // Cancelled through the host's pool: a cancelled request reports nothing.
        CRequestURL request(&host);
        std::string body;
        request.setURL(server.url("/stall")).setOutput(body);
        // perform() holds this thread, so a second one cancels. It waits for four requests because
        // /empty500, /404 and /ok reached this server before /stall, while the dead address never
        // did. Cancelling sooner could come before the request was on its way.
        std::thread canceller([&] {
            server.waitForRequests(4, std::chrono::seconds(10));
            host.cancelAll();
        });
        request.perform();
        canceller.join();
    }

    EXPECT_EQ(RTPatchError::toString(20), "EXAPATCH_CORRUPT_PATCH_FILE");
    EXPECT_EQ(RTPatchError::toString(45), "EXAPATCH_REGSCRIPT_ERROR");
    // Numbers without a name, above the table or negative, come back in brackets.
    EXPECT_EQ(RTPatchError::toString(46), "[46]");
    EXPECT_EQ(RTPatchError::toString(-3), "[-3]");

    char pattern[] = "/tmp/hov-rtp-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    auto write = [](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    };
    // The patch must append one byte to a.txt and add b/c.txt. An applied patch therefore shows as
    // a size of 100001 and a new file in b.
    write(root / "old/a.txt", std::string(100000, 'a'));
    write(root / "new/a.txt", std::string(100000, 'a') + "b");
    write(root / "new/b/c.txt", "c");
    hovpatch::BuildOptions options;
    options.threads = 1;
    hovpatch::BuildStats stats;
    std::string why;
    ASSERT_TRUE(hovpatch::buildPatch((root / "old").string(), (root / "new").string(), (root / "p.rtp").string(), options,
                                     stats, why));
    fs::copy(root / "old", root / "dest", fs::copy_options::recursive);
    const std::string dest = (root / "dest").string() + "/";

    // A tree that is not the patch's base is refused and left as it was.
    write(root / "other/a.txt", "something else");
    EXPECT_EQ(PatchApply::applyRTP((root / "p.rtp").c_str(), ((root / "other").string() + "/").c_str()), FAIL_TO_APPLY_RTP);
    // Both refused calls run before the successful one, while dest is still an exact copy of the
    // old tree.
    EXPECT_EQ(PatchApply::applyRTP((root / "missing.rtp").c_str(), dest.c_str()), FAIL_TO_OPEN_RTP_STREAM);
    EXPECT_EQ(PatchApply::applyRTP((root / "p.rtp").c_str(), dest.c_str()), SUCCESS);
    const auto progress = host.progress();
    // This has to be an ASSERT, as back() on an empty list is undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    EXPECT_EQ(fs::file_size(root / "dest/a.txt"), 100001u);
    EXPECT_TRUE(fs::exists(root / "dest/b/c.txt"));

    // Cancelled: the library stops before changing anything, and no record is sent.
    fs::remove_all(root / "dest");
    // The earlier success already created dest/b. Without a new copy of the old tree, the check
    // that a cancelled run leaves no b would fail.
    fs::copy(root / "old", root / "dest", fs::copy_options::recursive);
    host.setCancel();
    EXPECT_EQ(PatchApply::applyRTP((root / "p.rtp").c_str(), dest.c_str()), USERCANCELED);
    EXPECT_FALSE(fs::exists(root / "dest/b"));
    // The size is read before the folder goes, since the record that names it is looked at only
    // afterwards.
    const std::string patchSize = std::to_string(fs::file_size(root / "p.rtp"));
    fs::remove_all(root);

    // This stops the reporter, so it must follow everything that is meant to be reported.
    const auto all = sentRecords();
    const auto failed = named(all, "Request.Failed");
    // The two are the dead address and the empty 500. A third would mean that the 404, the 200 or
    // the cancelled request was reported as well.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].values.at("s@result"), "CURLE_COULDNT_CONNECT");
    EXPECT_EQ(failed[0].values.at("l@statusCode"), "0");
    EXPECT_EQ(failed[0].values.at("s@url"), deadURL);
    // The transfer itself went well, so the curl result is OK and only the status tells of the
    // failure. With the dead address it is the other way round: a curl error and status 0, because
    // no answer came.
    EXPECT_EQ(failed[1].values.at("s@result"), "CURLE_OK");
    EXPECT_EQ(failed[1].values.at("l@statusCode"), "500");
    // The latency differs from run to run, so only its presence is checked.
    EXPECT_EQ(failed[1].values.count("l@latency"), 1u);

    const auto patchFailed = named(all, "RTPatch.Error");
    // The refused tree and the missing patch file give one record each, in that order; the
    // cancelled run gives none.
    ASSERT_EQ(patchFailed.size(), 2u);
    EXPECT_EQ(patchFailed[0].values.at("s@result"), "EXAPATCH_INVALID_FILE_FOUND");
    EXPECT_EQ(patchFailed[0].values.at("s@api"), "ExaPatchApplyDoEntireFile");
    EXPECT_EQ(patchFailed[0].values.at("l@fnSize"), patchSize);
    EXPECT_EQ(patchFailed[1].values.at("s@fn"), (root / "missing.rtp").string());
}
