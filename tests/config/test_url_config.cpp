/*
 * Checks the lists of fallback addresses, the telemetry endpoint, the update paths per component,
 * and how JSON text and files are loaded into them. A list is walked with a cursor: resolve makes
 * an entry current if there is none, setNext gives it up for the next one, and recover ends a
 * transfer. Placeholders are filled from the configuration as an entry is added, so the
 * configuration has to be loaded before the lists. Lists, endpoint and paths are shared by the
 * process; tests that touch them use the fixture, while the cursor and endpoint tests work on
 * objects of their own.
 */
#include "Config.h"
#include "TestFiles.h"
#include "URLConfig.h"
#include "Util.h"
#include "Util_SysInfo.h"
#include "VersionInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace Launcher;
using Strings = std::vector<std::string>;
using Fallbacks = URLConfig::TFallbacks<std::string>;

namespace {

// The queue holds the entries still to be tried, without the current one. It is copied into a
// vector so it can be compared with a plain list.
Strings queueOf(const Fallbacks& list) { return Strings(list.queue().begin(), list.queue().end()); }

// This is the shared instance that placeholders are filled from, so loading it here changes what
// later additions to a list turn into.
Config& config() { return _Util::TSingletone<Config>::getInstance(); }
URLConfig::UpdateJSONs& updatePaths() { return _Util::TSingletone<URLConfig::UpdateJSONs>::getInstance(); }

// True means that urls was an object and the brine list has entries afterwards. Text that does not
// parse fails the test here, so a false result is not mistaken for a syntax error in the test
// itself.
bool applyText(const char* text) {
    _Util::JsonDocument document;
    document.Parse(text);
    EXPECT_FALSE(document.HasParseError()) << text;
    return URLConfig::loadJSON(document);
}

// What a poller of the telemetry endpoint would see, read without disturbing the flag.
struct Endpoint {
    std::string url, key;
    // A new endpoint stands at revision 0, so -1 differs from its count and makes checkUpdated
    // hand over the values.
    int revision = -1;
    bool enabled = false;
    // Revision and switch take part in the comparison, so equal snapshots also mean that no change
    // was counted in between.
    bool operator==(const Endpoint&) const = default;
};

Endpoint endpointNow() {
    URLConfig::API& api = URLConfig::RUM();
    Endpoint e;
    e.enabled = api.isEnabled();
    // A disabled endpoint reports nothing, so it is switched on for the read and then put back as
    // it was found.
    api.setEnable(true);
    api.checkUpdated(e.url, e.key, e.revision);
    api.setEnable(e.enabled);
    return e;
}

std::string readFile(const std::filesystem::path& path) { return hovtest::readFile(path.string()); }

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

// The shared lists, endpoint and paths live for the whole program: every test starts them over.
class URLConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because additions to the lists read these values. The brand is upper-cased
        // on loading, which is why later expectations say HOV.
        ASSERT_EQ(config().loadJSON(R"({"config":{"brandId":"hov","clientId":"c42","language":"ko",
            "environment":"uat","arch":"x86_64","siteId":"7"}})"), SUCCESS);
        URLConfig::Brine().clear();
        URLConfig::CDN().clear();
        // The endpoint is switched off but keeps its url, key and revision from earlier tests.
        // Tests therefore compare it with a snapshot and not with a fixed revision.
        URLConfig::RUM().setEnable(false);
        updatePaths().clear();
        // The variable is not replaced once it is set, so one left by an earlier test would hide
        // the export under test.
        unsetenv("QB_RUM_CONFIG_JSON");

        std::string pattern = (std::filesystem::temp_directory_path() / "hov-urlconfig-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // With an error code the removal does not throw, so leftover files cannot fail a test that
        // has passed.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        unsetenv("QB_RUM_CONFIG_JSON");
    }

    std::filesystem::path m_dir;
};

// ---- the fallback cursor ----

TEST(FallbackCursor, TransfersStickToAWorkingEntryAndStartOverAfterAFallback) {
    URLConfig::URLs urls;
    EXPECT_EQ(urls.resolve("/doc"), "") << "an empty list resolves to nothing";

    urls.add("https://a").add("https://b").add("https://c");
    // Adding entries only queues them; nothing is current until the first resolve or setNext.
    EXPECT_EQ(urls.current(), "");
    EXPECT_EQ(queueOf(urls), (Strings{"https://a", "https://b", "https://c"}));

    // Transfer 1: the first entry works and stays current.
    EXPECT_EQ(urls.resolve("/doc"), "https://a/doc");
    // No fallback took place, so recover leaves the working entry current and does not queue it
    // again.
    urls.recover();
    EXPECT_EQ(urls.current(), "https://a");
    EXPECT_EQ(queueOf(urls), (Strings{"https://b", "https://c"}));

    // Transfer 2 starts with it, fails over to b, and the list starts over afterwards.
    EXPECT_EQ(urls.resolve("/doc"), "https://a/doc");
    ASSERT_TRUE(urls.setNext());
    EXPECT_EQ(urls.resolve("?q=1"), "https://b?q=1") << "no separator is inserted";
    // After a fallback recover refills the queue in the order of the list and clears the current
    // entry, so the preferred server gets another chance on the next transfer.
    urls.recover();
    EXPECT_EQ(urls.current(), "");
    EXPECT_EQ(queueOf(urls), (Strings{"https://a", "https://b", "https://c"}));

    // Transfer 3: every entry fails; the last one stays current until the list starts over.
    EXPECT_EQ(urls.resolve("/x"), "https://a/x");
    EXPECT_TRUE(urls.setNext());
    EXPECT_TRUE(urls.setNext());
    // With the queue empty there is nothing to move to: the call reports false and leaves c in
    // place.
    EXPECT_FALSE(urls.setNext());
    EXPECT_EQ(urls.current(), "https://c");
    urls.recover();
    EXPECT_EQ(urls.resolve("/x"), "https://a/x");
}

TEST(FallbackCursor, SetCurrentAndAddMoveTheCursorOnlyToKnownEntries) {
    // Starting point: A, B, C loaded; A current (one transfer worked).
    auto loaded = [] {
        Fallbacks f;
        f.add("A").add("B").add("C");
        // With nothing current yet, setNext takes the first entry: A becomes current, and B and C
        // stay queued.
        f.setNext();
        return f;
    };
    // After a fallback from A: B current, A dropped.
    auto failedOver = [&] {
        Fallbacks f = loaded();
        f.setNext();
        return f;
    };
    // Choosing an entry puts the former current one back into the queue. From B current and C
    // queued, setCurrent("C") queues B while A stays dropped; with the flag the list starts over
    // first and A returns too. Choosing the dropped A rebuilds the queue as B, C. The flag of add
    // works the same way for known and new values, while empty ones are ignored.
    struct Case {
        const char* name;
        std::function<Fallbacks()> start;
        std::function<void(Fallbacks&)> act;
        const char* current;
        Strings queue;
    } cases[] = {
        {"unknown value", loaded, [](Fallbacks& f) { f.setCurrent("Z"); }, "A", {"B", "C"}},
        {"empty value", loaded, [](Fallbacks& f) { f.setCurrent(""); }, "A", {"B", "C"}},
        {"already current", loaded, [](Fallbacks& f) { f.setCurrent("A"); }, "A", {"B", "C"}},
        {"other entry", loaded, [](Fallbacks& f) { f.setCurrent("C"); }, "C", {"A", "B"}},
        {"after fallback", failedOver, [](Fallbacks& f) { f.setCurrent("C"); }, "C", {"B"}},
        {"after fallback, recover first", failedOver, [](Fallbacks& f) { f.setCurrent("C", true); }, "C", {"A", "B"}},
        {"dropped entry", failedOver, [](Fallbacks& f) { f.setCurrent("A"); }, "A", {"B", "C"}},
        {"add empty", loaded, [](Fallbacks& f) { f.add(""); }, "A", {"B", "C"}},
        {"add duplicate", loaded, [](Fallbacks& f) { f.add("B"); }, "A", {"B", "C"}},
        {"add duplicate as current", loaded, [](Fallbacks& f) { f.add("B", true); }, "B", {"A", "C"}},
        {"add new as current", loaded, [](Fallbacks& f) { f.add("D", true); }, "D", {"A", "B", "C"}},
        {"recover untouched", loaded, [](Fallbacks& f) { f.recover(); }, "A", {"B", "C"}},
        {"setNext on empty queue", [] { Fallbacks f; f.add("A", true); return f; },
         [](Fallbacks& f) { EXPECT_FALSE(f.setNext()); }, "A", {}},
    };
    for (const auto& c : cases) {
        // A fresh list for each row, so no row sees what another one did.
        Fallbacks f = c.start();
        c.act(f);
        EXPECT_EQ(f.current(), c.current) << c.name;
        EXPECT_EQ(queueOf(f), c.queue) << c.name;
    }

    Fallbacks f = loaded();
    f.clear();
    EXPECT_TRUE(f.list().empty());
    EXPECT_TRUE(f.queue().empty());
    EXPECT_EQ(f.current(), "");
}

TEST(FallbackCursor, CopiesWalkApartFromTheOriginal) {
    URLConfig::URLs shared;
    shared.add("https://a").add("https://b");
    shared.setNext();

    // The copy takes the position over along with the entries; from here on a transfer can fall
    // back on its own without moving the shared list.
    URLConfig::URLs copy = shared;
    EXPECT_EQ(copy.current(), "https://a");
    copy.setNext();
    copy.add("https://c");
    EXPECT_EQ(copy.resolve("/p"), "https://b/p");

    EXPECT_EQ(shared.current(), "https://a");
    EXPECT_EQ(queueOf(shared), Strings{"https://b"});
    EXPECT_EQ(shared.list(), (Strings{"https://a", "https://b"}));
}

TEST(FallbackCursor, WorksForOtherElementTypes) {
    URLConfig::TFallbacks<int> ports;
    // The second 8080 is dropped as a duplicate. Emptiness is judged by the default value of the
    // element type, which is 0 for int.
    ports.add(0).add(8080).add(8443).add(8080);
    EXPECT_EQ(ports.list(), (std::vector<int>{8080, 8443})) << "0 is the empty value and is ignored";
    EXPECT_TRUE(ports.setNext());
    EXPECT_EQ(ports.current(), 8080);
}

// ---- placeholders ----

TEST_F(URLConfigTest, PlaceholdersAreFilledBeforeDuplicatesAreDetected) {
    URLConfig::URLs urls;
    // Added through the base interface: the substitution must not be bypassed.
    Fallbacks& base = urls;
    base.add("https://{{clientId}}.cdn/{{os}}/{{language}}/{{environment}}/{{brandId}}-{{siteId}}");
    // This is the text the first entry turned into, so it is recognised as a duplicate and merely
    // made current.
    base.add("https://c42.cdn/linux/ko/uat/HOV-7", true);
    EXPECT_EQ(urls.list(), Strings{"https://c42.cdn/linux/ko/uat/HOV-7"});
    EXPECT_EQ(urls.current(), "https://c42.cdn/linux/ko/uat/HOV-7");

    // Read at run time, so the expectation does not depend on a particular launcher version.
    const std::string version = CVersionInfo::getInstance(UPDATE_LAUNCHER).version;
    urls.clear().add("https://v/{{launcherVersion}}/{{ciBuildVersion}}/{{architecture}}");
    EXPECT_EQ(urls.list(), Strings{"https://v/" + version + "/0.0.0.95/x86_64"});

    // The first two brine entries become the same address and collapse into one. No name is
    // configured, so brandName is the brand, HOV; pathId is not configured either and leaves
    // nothing behind.
    ASSERT_TRUE(applyText(R"({"urls":{"brine":["https://api/{{clientId}}","https://api/c42","https://api/{{brandName}}"],
        "cdn":"https://cdn/{{pathId}}"},
        "updates":{"launcher":"/{{brandId}}/launcher_{{os}}.json","app_loader":"/loader?c={{clientId}}","app_game":"/game.json"}})"));
    EXPECT_EQ(URLConfig::Brine().list(), (Strings{"https://api/c42", "https://api/HOV"}));
    EXPECT_EQ(URLConfig::CDN().list(), Strings{"https://cdn/"}) << "an empty value removes the placeholder";
    EXPECT_STREQ(URLConfig::resolveUpdateJSON(UPDATE_LAUNCHER), "/HOV/launcher_linux.json");
    EXPECT_STREQ(URLConfig::resolveUpdateJSON(UPDATE_APP_LOADER), "/loader?c=c42");
}

// ---- list updates ----

TEST_F(URLConfigTest, ListUpdatesTakeStringsAndNonEmptyArraysOnly) {
    const Strings old{"https://old1", "https://old2"};
    // A string or a non-empty array replaces the list; a value of another type, an empty array or
    // no value leaves it alone. Replacement happens even if nothing usable is inside: [1,""]
    // empties the list and the load reports false. Without an object under urls the result is
    // false although the old list is kept.
    struct Case {
        const char* text;
        bool startWithOld;
        bool result;
        Strings brine;
    } cases[] = {
        {R"({"urls":{"brine":"https://one"}})", true, true, {"https://one"}},
        {R"({"urls":{"brine":["https://a",5,"https://b",null,{"x":1},["y"],true,"https://a"]}})", true, true,
         {"https://a", "https://b"}},
        {R"({"urls":{"brine":[]}})", true, true, old},
        {R"({"urls":{"brine":[]}})", false, false, {}},
        {R"({"urls":{"brine":7}})", true, true, old},
        {R"({"urls":{"brine":{"0":"https://x"}}})", true, true, old},
        {R"({"urls":{"cdn":"https://cdn"}})", true, true, old},
        {R"({"urls":{"cdn":"https://cdn"}})", false, false, {}},
        {R"({"urls":"https://x"})", true, false, old},
        {R"({"brine":"https://x"})", true, false, old},
        {R"(["https://x"])", true, false, old},
        {R"("https://x")", true, false, old},
        {R"({"urls":{"brine":""}})", true, false, {}},
        {R"({"urls":{"brine":[1,""]}})", true, false, {}},
    };
    for (const auto& c : cases) {
        URLConfig::Brine().clear();
        if (c.startWithOld) {
            for (const auto& url : old) URLConfig::Brine().add(url);
            // Makes the first old entry current, so a replaced list can be seen to have lost its
            // position.
            URLConfig::Brine().setNext();
        }
        EXPECT_EQ(applyText(c.text), c.result) << c.text;
        EXPECT_EQ(URLConfig::Brine().list(), c.brine) << c.text;
        // The list was replaced or was empty to begin with, so nothing may be current and every
        // entry must be queued.
        if (URLConfig::Brine().list() != old) {
            EXPECT_EQ(URLConfig::Brine().current(), "") << c.text;
            EXPECT_EQ(queueOf(URLConfig::Brine()), c.brine) << "a fresh list is queued in file order: " << c.text;
        }
    }

    URLConfig::CDN().clear().add("https://cdn-old");
    EXPECT_TRUE(applyText(R"({"urls":{"brine":"https://api","cdn":["https://c1",2,"https://c2"]}})"));
    EXPECT_EQ(URLConfig::CDN().list(), (Strings{"https://c1", "https://c2"}));
    // An empty array leaves the cdn list untouched, the same rule as for brine.
    EXPECT_TRUE(applyText(R"({"urls":{"brine":"https://api","cdn":[]}})"));
    EXPECT_EQ(URLConfig::CDN().list(), (Strings{"https://c1", "https://c2"}));
}

// ---- the telemetry endpoint ----

TEST(TelemetryEndpoint, RevisionCountsRealChangesOnly) {
    URLConfig::API api;
    EXPECT_TRUE(api.empty());
    EXPECT_FALSE(api.update(nullptr, "k"));

    std::string url = "untouched", key = "untouched";
    int revision = 0;
    api.setEnable(true);
    EXPECT_FALSE(api.checkUpdated(url, key, revision)) << "nothing changed since revision 0";

    // Counting starts here: the new url makes revision 1, the repeat with an empty key adds
    // nothing, and the new key makes revision 2.
    EXPECT_TRUE(api.update("https://rum/1", nullptr));
    EXPECT_FALSE(api.update("https://rum/1", "")) << "a null key counts as empty";
    EXPECT_TRUE(api.update("https://rum/1", "k1"));
    EXPECT_FALSE(api.empty());

    api.setEnable(false);
    // The caller's revision is left alone too, so the change is not lost: it is reported once the
    // endpoint is enabled again.
    EXPECT_FALSE(api.checkUpdated(url, key, revision)) << "a disabled endpoint reports nothing";
    EXPECT_EQ(url, "untouched");
    EXPECT_EQ(revision, 0);

    api.setEnable(true);
    ASSERT_TRUE(api.checkUpdated(url, key, revision));
    EXPECT_EQ(url, "https://rum/1");
    EXPECT_EQ(key, "k1");
    EXPECT_EQ(revision, 2);
    // The caller now holds revision 2 itself, so there is nothing new to report.
    EXPECT_FALSE(api.checkUpdated(url, key, revision));

    // An empty url is accepted, unlike a null one, and counts as a change: it is how an endpoint
    // becomes empty.
    EXPECT_TRUE(api.update("", "k1"));
    EXPECT_TRUE(api.empty());
}

TEST(TelemetryEndpoint, PollerAlwaysSeesAMatchingUrlAndKey) {
    URLConfig::API api;
    api.setEnable(true);
    std::atomic<bool> done{false};
    std::thread poller([&] {
        std::string url, key;
        int revision = 0;
        while (!done) {
            // Both values come from one update, so the key must always belong to the url. If the
            // poller could read between the two assignments, it would get the url of one round
            // with the key of another. Rounds it misses do not matter, as they are not counted.
            if (api.checkUpdated(url, key, revision)) {
                EXPECT_EQ("key-" + url, key);
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string url = "https://rum/" + std::to_string(i);
        api.update(url.c_str(), ("key-" + url).c_str());
    }
    // The flag ends the loop, and join must follow before api goes out of scope because the thread
    // uses it by reference.
    done = true;
    poller.join();
}

TEST_F(URLConfigTest, RumObjectSetsTheEndpointAndIsExportedOnlyOnce) {
    // The result is false because the document has no urls, yet its rum object is applied.
    ASSERT_FALSE(applyText(R"({"rum":{"is_enable":true,"url":"https://rum/a","key":"k1","extra":[1, 2]}})"));
    Endpoint now = endpointNow();
    EXPECT_TRUE(now.enabled);
    EXPECT_EQ(now.url, "https://rum/a");
    EXPECT_EQ(now.key, "k1");
    ASSERT_NE(_Util::getEnvVar("QB_RUM_CONFIG_JSON"), nullptr);
    // The object is written out again without spaces, so "[1, 2]" becomes "[1,2]"; members that
    // the endpoint does not use, such as extra, are passed on.
    EXPECT_STREQ(_Util::getEnvVar("QB_RUM_CONFIG_JSON"), R"({"is_enable":true,"url":"https://rum/a","key":"k1","extra":[1,2]})");

    // A later object still moves the endpoint but not what the game inherits.
    applyText(R"({"rum":{"is_enable":true,"url":"https://rum/b"}})");
    now = endpointNow();
    EXPECT_EQ(now.url, "https://rum/b");
    EXPECT_EQ(now.key, "") << "an absent key is empty";
    EXPECT_STREQ(_Util::getEnvVar("QB_RUM_CONFIG_JSON"), R"({"is_enable":true,"url":"https://rum/a","key":"k1","extra":[1,2]})");

    // Without a url the endpoint stays, but the switch is still read ("true" is no boolean).
    const Endpoint before = endpointNow();
    applyText(R"({"rum":{"is_enable":"true","key":"other"}})");
    now = endpointNow();
    EXPECT_FALSE(now.enabled);
    EXPECT_EQ(now.url, before.url);
    EXPECT_EQ(now.key, before.key);
    // An unchanged revision means a poller is not told about this document.
    EXPECT_EQ(now.revision, before.revision);
}

TEST_F(URLConfigTest, InheritedRumVariableIsNeverReplaced) {
    // Set after the fixture cleared the variable and before the document is applied, as if it came
    // from the parent process. The endpoint still takes the new url; just the variable is left
    // alone.
    setenv("QB_RUM_CONFIG_JSON", R"({"url":"inherited"})", 1);
    applyText(R"({"rum":{"is_enable":true,"url":"https://rum/new","key":"k"}})");
    EXPECT_STREQ(_Util::getEnvVar("QB_RUM_CONFIG_JSON"), R"({"url":"inherited"})");
    EXPECT_EQ(endpointNow().url, "https://rum/new");
}

TEST_F(URLConfigTest, RumThatIsNotAnObjectChangesNothing) {
    applyText(R"({"rum":{"is_enable":true,"url":"https://rum/kept","key":"k"}})");
    const Endpoint before = endpointNow();
    // Copied into a string, so a later change of the variable cannot change the expected value
    // with it.
    const std::string exported = _Util::getEnvVar("QB_RUM_CONFIG_JSON");
    for (const char* text : {R"({"rum":"https://rum/x"})", R"({"rum":[{"is_enable":false,"url":"https://rum/x"}]})",
                             R"({"rum":null})", R"({"rum":false})"}) {
        applyText(text);
        EXPECT_EQ(endpointNow(), before) << text;
        EXPECT_EQ(_Util::getEnvVar("QB_RUM_CONFIG_JSON"), exported) << text;
    }
}

// ---- update-document paths ----

TEST_F(URLConfigTest, UpdateDocumentPathsPerComponent) {
    applyText(R"({"updates":{"launcher":"/l.json","app_loader":"/a.json","app_game":"/g.json"}})");
    // Numbers outside the three components, negative ones included, give an empty string and not a
    // null pointer, so callers can use the result directly.
    const std::pair<int, const char*> expected[] = {
        {0, ""}, {1, "/l.json"}, {2, "/a.json"}, {3, "/g.json"}, {4, ""}, {-1, ""},
    };
    for (const auto& [type, path] : expected)
        EXPECT_STREQ(URLConfig::resolveUpdateJSON(static_cast<UPDATE>(type)), path) << type;

    // Every accepted document states all three: missing or mistyped entries become empty.
    applyText(R"({"updates":{"launcher":"/l2.json","app_loader":5}})");
    EXPECT_STREQ(URLConfig::resolveUpdateJSON(UPDATE_LAUNCHER), "/l2.json");
    EXPECT_STREQ(URLConfig::resolveUpdateJSON(UPDATE_APP_LOADER), "");
    EXPECT_STREQ(URLConfig::resolveUpdateJSON(UPDATE_APP_GAME), "");
    // A document without any updates object counts as well and empties the paths it does not
    // state.
    applyText(R"({"urls":{"brine":"https://api"}})");
    EXPECT_STREQ(URLConfig::resolveUpdateJSON(UPDATE_LAUNCHER), "");
}

// ---- loading from files and downloaded text ----

TEST_F(URLConfigTest, DownloadedTextIsStoredOnlyWhenItLoadsOnItsOwn) {
    const std::string stored = R"({"urls":{"brine":"https://api-stored"}})";
    // Result and saved differ on purpose: a text may succeed with the help of the list already in
    // memory and still not be worth storing. The stored copy has to give a brine list from nothing
    // at the next start.
    struct Case {
        const char* name;
        std::string text;
        bool result;
        bool saved;
    } cases[] = {
        {"complete", "{\n  \"urls\": {\"brine\": [\"https://api/{{clientId}}\"]},\n  \"updates\": {\"launcher\": \"/l\"}\n}\n",
         true, true},
        {"not JSON", R"({"urls":{"brine":"https://api")", false, false},
        {"trailing comma", R"({"urls":{"brine":"https://api",}})", false, false},
        {"empty text", "", false, false},
        {"no urls", R"({"rum":{"is_enable":false}})", false, false},
        // True only thanks to the list of an earlier document: stored, it would not load at
        // the next start.
        {"keeps old list", R"({"urls":{"cdn":"https://cdn"}})", true, false},
        {"empty brine array", R"({"urls":{"brine":[]}})", true, false},
    };
    for (const auto& c : cases) {
        // The list of an earlier document, which lets the last two rows return true without a list
        // of their own.
        URLConfig::Brine().clear().add("https://api-old");
        // These folders do not exist yet, so storing has to create them.
        const std::filesystem::path save = m_dir / c.name / "cfg" / "url_config.json";
        EXPECT_EQ(URLConfig::loadJSON(c.text.c_str(), save.c_str()), c.result) << c.name;
        EXPECT_EQ(std::filesystem::exists(save), c.saved) << c.name;
        if (c.saved) {
            EXPECT_EQ(readFile(save), c.text) << "stored unchanged: " << c.name;
            // Cleared so that the load can succeed through the stored copy alone.
            URLConfig::Brine().clear();
            EXPECT_TRUE(URLConfig::load(save.c_str(), Zone::LIVE)) << "the stored copy loads: " << c.name;
            // The file keeps the placeholder as written; it is filled on each load, here to c42.
            EXPECT_EQ(URLConfig::Brine().list(), Strings{"https://api/c42"});
        }
    }

    // A rejected text leaves an earlier stored copy as it was.
    const std::filesystem::path save = m_dir / "url_config.json";
    writeText(save, stored);
    EXPECT_FALSE(URLConfig::loadJSON("<html>502</html>", save.c_str()));
    EXPECT_EQ(readFile(save), stored);

    // No place to store: applied all the same.
    EXPECT_TRUE(URLConfig::loadJSON(R"({"urls":{"brine":"https://api-x"}})", ""));
    EXPECT_TRUE(URLConfig::loadJSON(R"({"urls":{"brine":"https://api-y"}})", nullptr));
    EXPECT_EQ(URLConfig::Brine().list(), Strings{"https://api-y"});
    EXPECT_FALSE(URLConfig::loadJSON(nullptr, save.c_str()));
}

TEST_F(URLConfigTest, StoredCopyIsRewrittenOnlyWhenTheTextChanged) {
    // Each write replaces the file (a new inode); an up-to-date run gets the same text
    // back and must not pay for a write and its flush.
    const std::filesystem::path save = m_dir / "url_config.json";
    const std::string text = R"({"urls":{"brine":"https://api-same"}})";
    // Gives 0 when the file is not there, which the assertion after the first load rules out.
    auto inode = [&] {
        struct stat st {};
        return ::stat(save.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    ASSERT_TRUE(URLConfig::loadJSON(text.c_str(), save.c_str()));
    const auto first = inode();
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(URLConfig::loadJSON(text.c_str(), save.c_str()));
    EXPECT_EQ(inode(), first) << "the same text is not written again";

    // A stored copy that only starts like the text, or is longer, is replaced.
    for (const std::string& stored : {text.substr(0, text.size() - 1), text + "\n"}) {
        writeText(save, stored);
        EXPECT_TRUE(URLConfig::loadJSON(text.c_str(), save.c_str()));
        EXPECT_EQ(readFile(save), text);
    }
}

TEST_F(URLConfigTest, TextThatDoesNotParseKeepsTheLoadedConfiguration) {
    ASSERT_TRUE(URLConfig::loadJSON(R"({"urls":{"brine":"https://api","cdn":"https://cdn"},
        "rum":{"is_enable":true,"url":"https://rum"},"updates":{"launcher":"/l","app_game":"/g"}})", nullptr));
    const Endpoint endpoint = endpointNow();

    // An error message sent in place of JSON is rejected while parsing, before any list, path or
    // endpoint is changed.
    EXPECT_FALSE(URLConfig::loadJSON("Service Unavailable", nullptr));
    EXPECT_EQ(URLConfig::Brine().list(), Strings{"https://api"});
    EXPECT_EQ(URLConfig::CDN().list(), Strings{"https://cdn"});
    EXPECT_EQ(endpointNow(), endpoint);
    EXPECT_STREQ(URLConfig::resolveUpdateJSON(UPDATE_LAUNCHER), "/l");
    EXPECT_STREQ(URLConfig::resolveUpdateJSON(UPDATE_APP_GAME), "/g");
}

TEST_F(URLConfigTest, LoadFromFile) {
    const std::filesystem::path good = m_dir / "url_config.json";
    writeText(good, R"({"urls":{"brine":["https://api1","https://api2"],"cdn":"https://cdn"},
        "updates":{"launcher":"/{{os}}/l.json"}})");
    for (int zone : {Zone::NONE, Zone::LIVE, Zone::UAT, Zone::TEST}) {
        // Cleared in each round, so the entries must come from this load and not from the zone
        // before.
        URLConfig::Brine().clear();
        EXPECT_TRUE(URLConfig::load(good.c_str(), zone)) << zone;
        EXPECT_EQ(URLConfig::Brine().list(), (Strings{"https://api1", "https://api2"})) << zone;
    }
    EXPECT_EQ(URLConfig::CDN().list(), Strings{"https://cdn"});
    EXPECT_STREQ(URLConfig::resolveUpdateJSON(UPDATE_LAUNCHER), "/linux/l.json");

    const std::filesystem::path malformed = m_dir / "malformed.json";
    // The text after the object makes strict parsing fail. The different address would show up in
    // the list if the file were accepted.
    writeText(malformed, R"({"urls":{"brine":"https://other"}} // comment)");
    const std::filesystem::path empty = m_dir / "empty.json";
    writeText(empty, "");
    // Besides a missing, a malformed and an empty file, the folder itself is tried: it exists but
    // cannot be read as a file.
    for (const std::filesystem::path& path : {m_dir / "missing.json", malformed, empty, m_dir}) {
        EXPECT_FALSE(URLConfig::load(path.c_str(), Zone::LIVE)) << path;
        EXPECT_EQ(URLConfig::Brine().list(), (Strings{"https://api1", "https://api2"})) << path;
        EXPECT_STREQ(URLConfig::resolveUpdateJSON(UPDATE_LAUNCHER), "/linux/l.json") << path;
    }
    EXPECT_FALSE(URLConfig::load(nullptr, Zone::LIVE));

    // A file that parses but has no usable list fails start-up.
    const std::filesystem::path noBrine = m_dir / "nobrine.json";
    writeText(noBrine, R"({"urls":{"cdn":"https://cdn"}})");
    // With the earlier list still loaded this document would return true, so the list is emptied
    // to stand for a first start.
    URLConfig::Brine().clear();
    EXPECT_FALSE(URLConfig::load(noBrine.c_str(), Zone::LIVE));
}
