/*
 * Checks the text helpers of Util_String.h: formatting, the time stamp, conversion between UTF-8
 * and wide text, replacing, trimming and comparing without regard to case. Most tests walk a table
 * of inputs and expected results. They share no state, so their order does not matter. Null
 * pointers are passed on purpose to many helpers, which must treat them as empty text or as
 * nothing to do.
 */
#include "Util_String.h"

#include <gtest/gtest.h>

#include <regex>

using namespace _Util;

TEST(FormatString, MeasuresThenFormatsAnyLength) {
    EXPECT_EQ(formatString("%s", ""), "");
    EXPECT_EQ(formatString("x %d", 5), "x 5");
    // Too long for a small fixed buffer, so the text comes back whole only if its length is
    // measured first.
    const std::string longText(5000, 'q');
    EXPECT_EQ(formatString("<%s>", longText.c_str()), "<" + longText + ">");
    EXPECT_EQ(formatString(nullptr), "");
}

TEST(TimeString, IsUtcWithThreeDigitMilliseconds) {
    const std::string stamp = getTimeString();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})"))) << stamp;
    char expectedPrefix[32];
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    strftime(expectedPrefix, sizeof expectedPrefix, "%FT%H", &utc);
    // Same UTC date and hour, unless the hour turned between the two reads.
    EXPECT_EQ(stamp.substr(0, 13), std::string(expectedPrefix).substr(0, 13));
}

TEST(ConvertString, RoundTripsAndReplacesInvalidInput) {
    const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a é € 😀 z
    // The five characters take 1, 2, 3, 4 and 1 bytes in UTF-8 but one wchar_t each, since wchar_t
    // has 32 bits on Linux.
    EXPECT_EQ(convertString(mixed), std::wstring(L"a\u00E9\u20AC\U0001F600z"));
    EXPECT_EQ(convertString(convertString(mixed)), mixed);
    EXPECT_EQ(convertString(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(convertString(static_cast<const wchar_t*>(nullptr)), "");

    // A sequence that begins correctly and is cut short gives one U+FFFD in total, while bytes
    // that fit nowhere give one each. In ED A0 80 the A0 may not follow ED, so all three bytes
    // stand alone.
    struct { const char* utf8; std::wstring wide; } bad[] = {
        {"\xFF", L"\uFFFD"},                       // never a lead byte
        {"a\x80z", L"a\uFFFDz"},                    // lone continuation
        {"\xC0\xAF", L"\uFFFD\uFFFD"},              // overlong
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},    // surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xE2\x82", L"\uFFFD"},                    // truncated at the end
        {"\xE2\x82x", L"\uFFFDx"},                  // truncated before ASCII
    };
    for (const auto& c : bad) EXPECT_EQ(convertString(std::string(c.utf8)), c.wide) << c.utf8;

    std::wstring invalid;
    // A surrogate, the first value above U+10FFFF and a negative value each become U+FFFD, which
    // is EF BF BD in UTF-8.
    invalid += static_cast<wchar_t>(0xD800);
    invalid += static_cast<wchar_t>(0x110000);
    invalid += static_cast<wchar_t>(-1);
    EXPECT_EQ(convertString(invalid), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ReplaceString, ReplacesEveryOccurrenceWithoutRescanning) {
    // An empty or null search text changes nothing, since there is nothing to look for. A null
    // replacement deletes the matches.
    struct { const char* text; const char* from; const char* to; const char* result; } cases[] = {
        {"/{{os}}/a/{{os}}", "{{os}}", "linux", "/linux/a/linux"},
        {"aaa", "a", "aa", "aaaaaa"}, // the inserted text is never searched again
        {"abc", "", "x", "abc"},
        {"abc", nullptr, "x", "abc"},
        {"abcb", "b", nullptr, "ac"},
        {"abc", "zz", "x", "abc"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        replaceString(text, c.from, c.to);
        EXPECT_EQ(text, c.result) << c.text;
        // The overload that returns a new string must agree with the one that edits in place.
        EXPECT_EQ(replaceString(c.text, c.from, c.to), c.result);
    }
    EXPECT_EQ(replaceString(static_cast<const char*>(nullptr), "a", "b"), "");
}

TEST(Trim, TrailingCharactersAndFixTrail) {
    std::string path = "a/b/\\";
    trimR(path, "/\\");
    EXPECT_EQ(path, "a/b");
    std::string none = "abc";
    trimR(none, static_cast<const char*>(nullptr));
    EXPECT_EQ(none, "abc");
    std::string all = "////";
    trimR(all, '/');
    EXPECT_EQ(all, "");
    std::string digits = "ab123";
    // The predicate says which character to stop at: '3', '2' and '1' give false and are cut, 'b'
    // gives true and stays.
    trimR(digits, [](char c) { return !isdigit(static_cast<unsigned char>(c)); });
    EXPECT_EQ(digits, "ab");

    // The result ends in exactly one separator, except that empty text and text made only of
    // separators become empty.
    struct { const char* in; const char* out; } fix[] = {{"a///", "a/"}, {"a", "a/"}, {"", ""}, {"///", ""}, {"a/b", "a/b/"}};
    for (const auto& c : fix) {
        std::string s = c.in;
        fixTrail(s, '/');
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(CaseInsensitiveCompare, OrdersLikeSignedBytes) {
    // The result is exactly -1, 0 or 1. As a signed char, C3 is -61 and so lies below 'z', which
    // is 122.
    struct { const char* a; const char* b; int result; } cases[] = {
        {"abc", "ABC", 0}, {"abc", "ABCD", -1}, {"abcd", "ABC", 1}, {"", "", 0}, {"", "a", -1},
        {"a", "b", -1}, {"B", "a", 1},
        {"\xC3\xA9", "z", -1}, // bytes above 127 sort before ASCII
        {"z", "\xC3\xA9", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(stricmp(c.a, c.b), c.result) << c.a << " vs " << c.b;
    EXPECT_EQ(stricmp(nullptr, nullptr), 0);
}

TEST(CaseInsensitiveCompare, BoundedCompareStopsAtN) {
    EXPECT_EQ(strnicmp("ABCDEFGH-one", "abcdefgh-two", 8), 0);
    // The first difference is 'o' against 't' at index 9, within the limit of 12 but beyond the 8
    // used above.
    EXPECT_EQ(strnicmp("ABCDEFGH-one", "abcdefgh-two", 12), -1);
    EXPECT_EQ(strnicmp("x", "y", 0), 0);
    EXPECT_EQ(strnicmp("ab", "abc", 2), 0);
    // The third step compares the end of "ab" with 'c', so the shorter text sorts first.
    EXPECT_EQ(strnicmp("ab", "abc", 3), -1);
    EXPECT_EQ(strnicmp("abd", "abc", 2), 0);
}

TEST(Basics, LengthFindAndCase) {
    EXPECT_EQ(_Util::strlen(nullptr), 0u);
    EXPECT_EQ(_Util::strlen("abc"), 3u);
    EXPECT_EQ(_tstrchr(nullptr, 'a'), nullptr);
    EXPECT_EQ(_tstrchr("", 'a'), nullptr);
    const char* s = "xyz";
    EXPECT_EQ(_tstrchr(s, 'y'), s + 1);
    // Only ASCII letters change; the two bytes of the accented capital stay as they are.
    EXPECT_EQ(toLowerCase("MiXeD\xC3\x89"), "mixed\xC3\x89");
    EXPECT_EQ(toUpperCase("MiXeD"), "MIXED");
}
