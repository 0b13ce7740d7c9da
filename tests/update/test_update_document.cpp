/*
 * Checks how an update document is found on a list of mirrors, read into items and used to
 * download files. useServers() fills the process-wide Config and the CDN list in URLConfig;
 * loading, placeholders and downloads draw on these, so it has to run before them, and a later
 * call replaces the list. The tests go from documents given as plain strings, through mirrors that
 * fail or answer wrongly, to downloads that resume or are refused, and end with three loaders
 * running at once over one shared list.
 */
#include "Config.h"
#include "Sha256.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "URLConfig.h"
#include "UpdateInfo.h"
#include "UpdateInfoLoader.h"
#include "Util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Launcher;
using namespace hovtest;
namespace fs = std::filesystem;

namespace {

// Owns one new folder and removes it with everything inside when the test leaves its scope, also
// after a failed ASSERT. mkdtemp writes the final name into the pattern, which is why that is a
// local array and not a literal.
struct Temp {
    fs::path dir;
    Temp() {
        char pattern[] = "/tmp/hov-document-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Temp() { fs::remove_all(dir); }
};

std::string readText(const fs::path& path) { return hovtest::readFile(path.string()); }

// The hash function takes a path, so the text goes through the scratch file. The temporary stream
// is closed at the end of its statement, before the file is hashed. The scratch file is
// overwritten and stays behind.
std::string sha256Of(const std::string& text, const fs::path& scratch) {
    std::ofstream(scratch, std::ios::binary) << text;
    return _Util::sha256File(scratch.string().c_str());
}

// Points the process-wide configuration at the given servers.
void useServers(const std::vector<std::string>& cdn, const char* gamePath = "updates/game/update.json") {
    // An ASSERT inside a helper ends only the helper: the test is marked as failed but carries on
    // with whatever configuration is there.
    ASSERT_EQ(_Util::TSingletone<Config>::getInstance().loadJSON(R"({"config":{"brandId":"hov","clientId":"c9"}})"), SUCCESS);
    std::string list;
    // Builds the inside of a JSON array and gives each base a trailing slash: the bases A and B
    // become "A/","B/".
    for (const auto& base : cdn) list += (list.empty() ? "\"" : ",\"") + base + "/\"";
    const std::string json = R"({"urls":{"brine":"http://127.0.0.1:1/","cdn":[)" + list +
                             R"(]},"updates":{"launcher":"l/u.json","app_loader":"a/u.json","app_game":")" + gamePath + "\"}}";
    // Emptied first, so that no mirror of an earlier test can be left in the list.
    URLConfig::CDN().clear();
    ASSERT_TRUE(URLConfig::loadJSON(json.c_str(), nullptr));
}

} // namespace

// A null patchUrl marks a document that must be refused. In the first case {{currentPath}} is the
// folder of the document, updates/game, and the version is 1.2, which gives
// updates/game/1.2/g.zip. Without a "path" the file name stands alone. In the third case
// "c/{{clientId}}//" becomes c/c9/p, with one slash left of the two. A missing type or "tar" gives
// ZIP, and the "x" entry, a number instead of an object, gives no item.
TEST(UpdateDocument, ReadsItemsWithBaseAndTypeRules) {
    struct Case {
        const char* json;
        RESULT_CODE result;
        const char* fullUrl;
        const char* patchUrl;
        int patchType;
    } cases[] = {
        {R"({"update":{"name":"APP_GAME","version":"1.2","path":"{{currentPath}}/{{version}}",
             "full":{"file":"g.zip","size":10},"from":{"1.1":{"file":"p.rtp","type":"RTP"}}}})",
         SUCCESS, "updates/game/1.2/g.zip", "updates/game/1.2/p.rtp", FileType::RTP},
        {R"({"update":{"name":"app_game","version":"2","full":{"file":"g.zip"},"from":{"1.1":{"file":"p","type":"tar"},"x":5}}})",
         SUCCESS, "g.zip", "p", FileType::ZIP},
        {R"({"update":{"name":"app_game","version":"3","path":"c/{{clientId}}//","from":{"1.1":{"file":"p"}}}})",
         SUCCESS, "", "c/c9/p", FileType::ZIP},
        {R"([1])", INVALID_FORMAT, "", nullptr, 0},
        {R"({"update":"text"})", INVALID_FORMAT, "", nullptr, 0},
        {R"({"update":)", FAIL_TO_PARSE_JSON, "", nullptr, 0},
    };
    useServers({"http://127.0.0.1:1"});
    for (const auto& c : cases) {
        CUpdateINFO info;
        // The path must be set before loading, because {{currentPath}} is worked out from it.
        info.setJSONPath("updates/game/update.json");
        ASSERT_EQ(info.loadJSON(c.json), c.result) << c.json;
        // This also runs for refused documents, so getFullVersion() has to return an item with an
        // empty url there, not null.
        EXPECT_EQ(info.getFullVersion()->url, c.fullUrl) << c.json;
        const CUpdateINFO::Item* patch = info.getItem("1.1");
        if (!c.patchUrl) {
            EXPECT_EQ(patch, nullptr);
            continue;
        }
        ASSERT_NE(patch, nullptr) << c.json;
        EXPECT_EQ(patch->url, c.patchUrl);
        EXPECT_EQ(patch->type, c.patchType);
        EXPECT_EQ(info.getItem(""), nullptr);
        EXPECT_EQ(info.getItem("x"), nullptr);
    }
}

TEST(UpdateDocument, ItemsNamingNoFileAreRefused) {
    // The local name is the last part of the url. It is empty when that part is missing, "." or
    // "..", as none of these can name a file.
    for (const char* file : {"", "x/", "..", "a/.", "dir/.."}) {
        CUpdateINFO::Item item;
        item.url = file;
        EXPECT_EQ(item.localName(), "") << file;
    }
    CUpdateINFO::Item item;
    item.url = "a/b/pkg.zip";
    EXPECT_EQ(item.localName(), "pkg.zip");
}

TEST(UpdateDocument, RejectedDocumentMovesOnToTheNextMirror) {
    // The first mirror sends broken JSON and the second a well-formed document for another
    // product. Both have to be passed over, so version 5 can only come from the third.
    TestServer bad, wrongName, good;
    bad.on("/updates/game/update.json", respond::status(200, "{ broken"));
    wrongName.on("/updates/game/update.json", respond::status(200, R"({"update":{"name":"launcher","version":"9"}})"));
    good.on("/updates/game/update.json",
            respond::status(200, R"({"update":{"name":"app_game","version":"5","full":{"file":"g.zip"}}})"));
    useServers({bad.baseURL(), wrongName.baseURL(), good.baseURL()});
    CUpdateINFO info;
    EXPECT_EQ(info.loadRemote(URLConfig::CDN(), UPDATE_APP_GAME), SUCCESS);
    EXPECT_EQ(info.version, "5");
    EXPECT_EQ(info.getFullVersion()->url, "g.zip"); // no "path": the file name as given

    // With no mirror left to try, the reason for the last refusal is what the caller gets.
    useServers({wrongName.baseURL()});
    EXPECT_EQ(info.loadRemote(URLConfig::CDN(), UPDATE_APP_GAME), MISMATCH_VERSION_NAME);
}

TEST(UpdateDocument, DownloadVerifiesSizeAndChecksumAndResumes) {
    Temp temp;
    const std::string body = makeBody(40000, 3);
    TestServer server;
    server.on("/pkg.zip", respond::ranged(body));
    server.on("/short.zip", respond::ranged(body.substr(0, 100)));
    useServers({server.baseURL()});
    const std::string digest = sha256Of(body, temp.dir / "scratch");

    CUpdateINFO::Item item;
    item.url = "pkg.zip";
    item.size = body.size();
    item.checksum = "SHA256:" + digest;
    const fs::path local = temp.dir / "pkg.zip";
    // The first 5000 of 40000 bytes are already there, so the request must ask for "bytes=5000-".
    // Size, checksum and comparison then cover the joined file, not just the new part.
    std::ofstream(temp.dir / "pkg.zip.part", std::ios::binary) << body.substr(0, 5000);
    EXPECT_EQ(item.download(local.string(), true), SUCCESS);
    EXPECT_TRUE(readText(local) == body);
    EXPECT_FALSE(fs::exists(temp.dir / "pkg.zip.part"));
    EXPECT_EQ(server.requests().back().header("range"), "bytes=5000-");

    // An existing whole file is reused without a request.
    const size_t before = server.requestCount();
    EXPECT_EQ(item.download(local.string(), true), SUCCESS);
    EXPECT_EQ(server.requestCount(), before);

    // Each entry breaks one rule: short.zip delivers 100 bytes where 40000 are named and has no
    // checksum to fail on, while pkg.zip arrives whole but does not match its checksum.
    struct Bad {
        const char* name;
        uint64_t size;
        std::string checksum;
    } bad[] = {
        {"short.zip", 40000, ""},            // fewer bytes than the document names
        {"pkg.zip", 0, std::string(64, 'a')}, // another file's checksum
    };
    for (const auto& c : bad) {
        CUpdateINFO::Item wrong;
        wrong.url = c.name;
        wrong.size = c.size;
        wrong.checksum = c.checksum;
        const fs::path target = temp.dir / (std::string("bad-") + c.name);
        EXPECT_EQ(wrong.download(target.string(), false), INVALID_FILE) << c.name;
        EXPECT_FALSE(fs::exists(target)) << c.name;
        // A refused part file must go too, or the next attempt would resume from bad bytes.
        EXPECT_FALSE(fs::exists(target.string() + ".part")) << c.name;
    }
}

TEST(UpdateDocument, ThreeLoadersAtOnceEachOnItsOwnMirrorList) {
    TestServer down, cdn;
    cdn.on("/l/u.json", respond::status(200, R"({"update":{"name":"launcher","version":"1"}})"));
    cdn.on("/a/u.json", respond::status(200, R"({"update":{"name":"app_loader","version":"2"}})"));
    cdn.on("/updates/game/update.json", respond::status(200, R"({"update":{"name":"app_game","version":"3"}})"));
    std::string deadBase;
    {
        // The server is gone after this block, so the first mirror in the list refuses connections
        // and each loader has to move on to the second.
        TestServer gone;
        deadBase = gone.baseURL();
    }
    useServers({deadBase, cdn.baseURL()});
    // Waiting on a loader that was never started returns at once with NOT_COMPLETE.
    EXPECT_EQ(CUpdateInfoLoader::getInstance(UPDATE_APP_GAME).wait(), NOT_COMPLETE);
    for (UPDATE type : {UPDATE_LAUNCHER, UPDATE_APP_LOADER, UPDATE_APP_GAME}) {
        EXPECT_TRUE(CUpdateInfoLoader::getInstance(type).start());
        EXPECT_TRUE(CUpdateInfoLoader::getInstance(type).start()); // one thread only
    }
    EXPECT_FALSE(CUpdateInfoLoader::getInstance(UPDATE_NONE).start());
    // Indexed by the UPDATE value itself: the launcher is 1, the app loader 2 and the game 3. Slot
    // 0 is a filler, so changing the enum's order breaks this table.
    const char* versions[] = {"", "1", "2", "3"};
    for (UPDATE type : {UPDATE_LAUNCHER, UPDATE_APP_LOADER, UPDATE_APP_GAME}) {
        EXPECT_EQ(CUpdateInfoLoader::getInstance(type).wait(), SUCCESS);
        EXPECT_EQ(CUpdateInfoLoader::getInstance(type).info.version, versions[type]);
    }
    // One request for each document, although start() was called twice on each loader.
    EXPECT_EQ(cdn.requestCount(), 3u);
    // The shared list was copied, not moved: nothing was resolved on it.
    EXPECT_EQ(URLConfig::CDN().resolve("x"), deadBase + "/x");
    CUpdateInfoLoader::clearInstances();
}
