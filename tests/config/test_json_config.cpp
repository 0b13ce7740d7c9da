/*
 * Checks the JSON helpers, the mapper that ties string fields to a section and key, and the
 * launcher configuration with its derived values. Helper tests work on documents in memory, mapper
 * tests load and save text and files, and configuration tests load one text after another and look
 * at the normalised fields. Each test builds its own objects, so the tests can run in any order;
 * within a test, later loads often depend on what an earlier one left behind.
 */
#include "CJsonMapper.h"
#include "Config.h"
#include "TestFiles.h"
#include "Util_Json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace Launcher;
namespace fs = std::filesystem;

namespace {

struct TwoFields : CJsonMapper {
    std::string brand, zone;
    TwoFields() {
        regist(brand, "config", "brandId");
        regist(zone, "config", "environment");
    }
};

std::string readFile(const fs::path& path) { return hovtest::readFile(path.string()); }

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters with the chosen name, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/hov-json-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
};

} // namespace

TEST(JsonHelpers, ReadsOnlyExactTypes) {
    _Util::JsonDocument doc;
    ASSERT_TRUE(_Util::parse(doc, R"({"b":1,"t":true,"s":null,"str":"x","neg":-1,"f":3.0,"big":18446744073709551615})"));
    EXPECT_TRUE(_Util::getMemberBool(doc, "b", true));   // a number is no boolean
    EXPECT_FALSE(_Util::getMemberBool(doc, "b", false));
    EXPECT_TRUE(_Util::getMemberBool(doc, "t", false));
    EXPECT_STREQ(_Util::getMemberString(doc, "s", "dflt"), "dflt");
    EXPECT_STREQ(_Util::getMemberString(doc, "str", nullptr), "x");
    // The cast picks the pointer overload: a null parent gives the fallback back, here null
    // itself.
    EXPECT_EQ(_Util::getMemberString(static_cast<const _Util::JsonValue*>(nullptr), "str", nullptr), nullptr);
    // 3.0 is held as a floating-point number and does not count as an integer, so the fallback 7
    // comes back.
    EXPECT_EQ(_Util::getMemberInteger<uint64_t>(doc, "f", 7), 7u);
    // A negative integer is accepted and converted: -1 as uint64_t wraps to 2^64-1, the same value
    // that "big" spells out.
    EXPECT_EQ(_Util::getMemberInteger<uint64_t>(doc, "neg", 7), UINT64_MAX);
    EXPECT_EQ(_Util::getMemberInteger<uint64_t>(doc, "big", 7), UINT64_MAX);
    EXPECT_EQ(_Util::getMemberInteger<uint64_t>(doc, "str", 7), 7u);
    EXPECT_EQ(_Util::getMemberPtr(doc, "missing"), nullptr);

    // Strict parsing: no comments, no trailing commas.
    EXPECT_FALSE(_Util::parse(doc, R"({"a":1,})"));
    EXPECT_FALSE(_Util::parse(doc, "{/*c*/}"));
    EXPECT_FALSE(_Util::parse(doc, nullptr));
}

TEST(JsonHelpers, MembersAreAddedOnceAndPrettyPrintedWithFourSpaces) {
    _Util::JsonDocument doc;
    doc.SetObject();
    auto& a = doc.GetAllocator();
    // The first call creates "sec" and the next line finds it again; a second creation would show
    // up twice in the printed text.
    _Util::getMemberObject(doc, "sec", a);
    _Util::addMember(_Util::getMemberObject(doc, "sec", a), "k", "v", a);
    _Util::getMember(doc, "n", a);
    EXPECT_EQ(_Util::stringifyA(doc, false), R"({"sec":{"k":"v"},"n":null})");
    EXPECT_EQ(_Util::stringifyA(doc, true), "{\n    \"sec\": {\n        \"k\": \"v\"\n    },\n    \"n\": null\n}");
    // "n" exists already, with a null value, and that is enough to count as a duplicate. The
    // statement runs in a child process, so the abort does not end this test.
    EXPECT_DEATH(_Util::addMember(doc, "n", "again", a), "!parent.HasMember\\(name\\)");
}

TEST(JsonMapper, LoadOverwritesEveryFieldAndFailedParseKeepsThem) {
    TwoFields m;
    EXPECT_FALSE(m.regist(m.brand, "other", "key")); // first binding stays
    EXPECT_EQ(m.loadJSON(R"({"config":{"brandId":"b","environment":"uat"}})"), SUCCESS);
    EXPECT_EQ(m.brand, "b");
    // A mistyped brandId and an absent environment both empty their fields instead of leaving "b"
    // and "uat".
    EXPECT_EQ(m.loadJSON(R"({"config":{"brandId":5}})"), SUCCESS);
    EXPECT_EQ(m.brand, "");
    EXPECT_EQ(m.zone, "");
    m.brand = "kept";
    // Parsing fails before a field is touched, so "kept" survives both the broken text and the
    // unreadable path.
    EXPECT_EQ(m.loadJSON("{broken"), FAIL_TO_PARSE_JSON);
    EXPECT_EQ(m.loadFile("/nonexistent/file.json"), FAIL_TO_PARSE_JSON);
    EXPECT_EQ(m.brand, "kept");
    // Valid JSON of the wrong shape is still a successful load; it just holds no value for the
    // fields.
    for (const char* shape : {"[1,2]", R"({"config":"text"})", "7"}) {
        m.brand = "x";
        EXPECT_EQ(m.loadJSON(shape), SUCCESS) << shape;
        EXPECT_EQ(m.brand, "") << shape;
    }
    EXPECT_EQ(m.load(nullptr), INVALID_PARAM);
}

TEST(JsonMapper, SaveWritesNonEmptyFieldsUnderTheirSections) {
    TempDir dir;
    TwoFields m;
    const std::string empty = (dir.path / "sub" / "empty.json").string();
    EXPECT_EQ(m.save(empty.c_str()), SUCCESS); // parent folders are created
    EXPECT_EQ(readFile(empty), "{}");
    m.brand = "B";
    const std::string one = (dir.path / "one.json").string();
    EXPECT_EQ(m.save(one.c_str()), SUCCESS);
    EXPECT_EQ(readFile(one), "{\n    \"config\": {\n        \"brandId\": \"B\"\n    }\n}");
    TwoFields back;
    EXPECT_EQ(back.loadFile(one.c_str()), SUCCESS);
    EXPECT_EQ(back.brand, "B");
    // A folder cannot be made below a regular file, so the write must fail.
    const std::string blocked = (dir.path / "one.json" / "x.json").string(); // through a file
    EXPECT_EQ(m.save(blocked.c_str()), FAIL_TO_WRITE_FILE);
}

TEST(LauncherConfig, NormalisesAndDerivesStorageName) {
    // The storage name is pathId if given, otherwise clientId plus an underscore and the
    // upper-cased environment, with no suffix for live. So c1 with "UaT" gives c1_UAT, test
    // without a client gives _TEST, and live without a client gives an empty name.
    struct Case {
        const char* json;
        RESULT_CODE result;
        const char* brand, *name, *environment, *language, *storage;
        int zone;
    } cases[] = {
        {R"({"config":{"brandId":"ab"}})", SUCCESS, "AB", "AB", "live", "en", "", 1},
        {R"({"config":{"brandId":"ab","environment":"UaT","clientId":"c1"}})", SUCCESS, "AB", "AB", "uat", "en", "c1_UAT", 2},
        {R"({"config":{"brandId":"ab","environment":"Test","pathId":"p9","clientId":"c1"}})", SUCCESS, "AB", "AB", "test", "en", "p9", 3},
        {R"({"config":{"brandId":"ab","environment":"test"}})", SUCCESS, "AB", "AB", "test", "en", "_TEST", 3},
        {R"({"config":{"brandId":"x","name":"Nice","language":"de","clientId":"c"}})", SUCCESS, "X", "Nice", "live", "de", "c", 1},
    };
    for (const auto& c : cases) {
        Config config;
        ASSERT_EQ(config.loadJSON(c.json), c.result) << c.json;
        EXPECT_EQ(config.brandId, c.brand) << c.json;
        EXPECT_EQ(config.name, c.name) << c.json;
        EXPECT_EQ(config.environment, c.environment) << c.json;
        EXPECT_EQ(config.language, c.language) << c.json;
        EXPECT_EQ(config.storageName, c.storage) << c.json;
        EXPECT_EQ(config.zone, c.zone) << c.json;
    }
}

TEST(LauncherConfig, RejectsMissingBrandAndUnknownEnvironment) {
    Config config;
    // The numeric brandId reads as empty, which is refused even though clientId is present.
    EXPECT_EQ(config.loadJSON(R"({"config":{"brandId":5,"clientId":"c"}})"), INVALID_BRAND);
    EXPECT_EQ(config.loadJSON(R"({"config":{"brandId":"ab","environment":"production"}})"), INVALID_ENVIRONMENT);
    EXPECT_EQ(config.zone, 0);
    EXPECT_EQ(config.brandId, "ab"); // left as read, not normalised
    EXPECT_EQ(config.loadJSON(R"({"config":{"brandId":"ab","language":"fr"}})"), SUCCESS);
    EXPECT_EQ(config.loadJSON(R"({"config":{"brandId":"ab"}})"), SUCCESS);
    EXPECT_EQ(config.language, "en"); // emptied by the reload, then defaulted again
}
