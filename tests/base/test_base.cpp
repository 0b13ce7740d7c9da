/*
 * Pins down the exact answers of small shared helpers: names of codes and enumerations, names
 * parsed back to numbers, lists joined to text, and a value cached on first use. Several tests
 * feed in values from outside the valid range, so that the fallback for an unknown value is fixed
 * as firmly as the known names. Each test builds its own data, so their order does not matter.
 */
#include "_base.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Launcher;

TEST(ResultCodes, NamesCoverEveryValueAndNothingBeyond) {
    EXPECT_STREQ(toString(SUCCESS), "SUCCESS");
    EXPECT_STREQ(toString(NEED_RERUN), "NEED_RERUN");
    EXPECT_STREQ(toString(FAIL_TO_INIT_STORAGE), "FAIL_TO_INIT_STORAGE");
    EXPECT_STREQ(toString(static_cast<RESULT_CODE>(48)), "FAIL_TO_FOREGROUND_GAME");
    EXPECT_STREQ(toString(static_cast<RESULT_CODE>(49)), "INVALID_SIGNATURE");
    EXPECT_STREQ(toString(static_cast<RESULT_CODE>(52)), "INVALID_LAUNCHER_BUNDLE");
    EXPECT_STREQ(toString(static_cast<RESULT_CODE>(53)), "INVALID_PUBLISHED_PACKAGE");
    EXPECT_STREQ(toString(static_cast<RESULT_CODE>(54)), "FOREIGN_DOCUMENT");
    // 54 is the last value with a name; 55, just past it, must already give the fallback.
    EXPECT_STREQ(toString(static_cast<RESULT_CODE>(55)), "UnknownValue");
    EXPECT_STREQ(toString(static_cast<RESULT_CODE>(1000)), "UnknownValue");
    EXPECT_STREQ(toString(static_cast<RESULT_CODE>(-1)), "UnknownValue");
}

TEST(ResultCodes, ClassifiersSplitOutcomesFromFailures) {
    // The range runs past both ends of the named codes: -3 and 60 have no name, yet must count as
    // visible errors.
    for (int v = -3; v <= 60; ++v) {
        const auto code = static_cast<RESULT_CODE>(v);
        const bool quiet = v == 0 || v == 1 || v == 8 || v == 9;
        EXPECT_EQ(isVisibleError(code), !quiet) << v;
        EXPECT_EQ(isSuccess(code), v == 0) << v;
        EXPECT_EQ(isCancel(code), v == 1) << v;
    }
}

TEST(Enumerations, ComponentZoneAndFileTypeNames) {
    EXPECT_STREQ(toString(UPDATE_NONE), "UnknownType");
    EXPECT_STREQ(toString(UPDATE_LAUNCHER), "launcher");
    EXPECT_STREQ(toString(UPDATE_APP_LOADER), "app_loader");
    EXPECT_STREQ(toString(UPDATE_APP_GAME), "app_game");
    EXPECT_STREQ(toString(static_cast<UPDATE>(4)), "UnknownType");
    for (int v = 0; v <= 3; ++v) EXPECT_FALSE(isSkip(static_cast<UPDATE>(v)));

    // Each name goes through both parsers, so a row also shows what the other one makes of it:
    // "live" is zone 1 but, not being "rtp", falls back to type 1. Case is ignored, surrounding
    // blanks are not.
    struct { const char* name; int zone; int type; } cases[] = {
        {"live", 1, 1}, {"LIVE", 1, 1}, {"UAT", 2, 1}, {"test", 3, 1},
        {"production", 0, 1}, {" live", 0, 1}, {"", 0, 1},
        {"rtp", 0, 0}, {"Rtp", 0, 0}, {"ZIP", 0, 1}, {"tar", 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Zone::toValue(c.name), c.zone) << c.name;
        EXPECT_EQ(FileType::toValue(c.name), c.type) << c.name;
    }
    // Null gives the same fallback as an unknown name.
    EXPECT_EQ(Zone::toValue(nullptr), 0);
    EXPECT_EQ(FileType::toValue(nullptr), 1);
    EXPECT_STREQ(Zone::toString(2), "uat");
    EXPECT_STREQ(Zone::toString(0), "");
    EXPECT_STREQ(Zone::toString(4), "");
    EXPECT_STREQ(FileType::toString(0), "rtp");
    EXPECT_STREQ(FileType::toString(1), "zip");
    EXPECT_STREQ(FileType::toString(2), "");
    EXPECT_STREQ(FileType::toString(-1), "");
}

TEST(ListJoin, SeparatorDependsOnTextBuiltSoFar) {
    // The separator goes in only once the text is non-empty, whatever the next entry is. So {"a",
    // "", "b"} grows as "a", "a ", "a  b", while leading empty entries leave no trace.
    struct { std::vector<std::string> list; const char* joined; } cases[] = {
        {{}, ""},
        {{"a", "b"}, "a b"},
        {{"", "a"}, "a"},
        {{"a", ""}, "a "},
        {{"a", "", "b"}, "a  b"},
        {{"", "", "x", "y"}, "x y"},
    };
    for (const auto& c : cases) EXPECT_EQ(toString(c.list, " "), c.joined);
}

// An empty cache counts as not filled: the first call yields "" and the second asks again and
// stores "x". The third returns "x" without running its producer, hence two calls.
TEST(CachedValue, FillsOnceAndRetriesEmptyResults) {
    std::string cache;
    int calls = 0;
    EXPECT_STREQ(getCachedValue(cache, [&] { ++calls; return std::string(); }), "");
    EXPECT_STREQ(getCachedValue(cache, [&] { ++calls; return std::string("x"); }), "x");
    EXPECT_STREQ(getCachedValue(cache, [&] { ++calls; return std::string("y"); }), "x");
    EXPECT_EQ(calls, 2);
}

TEST(CachedValue, ConcurrentFirstUseProducesOnce) {
    std::string cache;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            EXPECT_STREQ(getCachedValue(cache, [&] { ++calls; return std::string("/some/path/"); }), "/some/path/");
        });
    for (auto& t : threads) t.join();
    // Eight threads race for the empty cache; a count above 1 would mean that two of them found it
    // empty and both ran the producer.
    EXPECT_EQ(calls.load(), 1);
}
