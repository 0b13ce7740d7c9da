// Which paths and link targets the launcher's extraction, the patch format and the publisher
// accept: one table, since they all ask the same unit.
#include "PathRules.h"

#include <gtest/gtest.h>

#include <string>

using pathrules::Style;

namespace {

// Runs each row through pathFault in both styles and through splitPath in the archive style. A
// fault is matched by a fragment of its text, so the wording around that fragment may change
// without breaking the table.
TEST(PathRules, NamesAreRefusedAlikeWhereBothStylesSeeTheSameComponents) {
    using namespace std::string_literals;
    const struct {
        // A std::string, because the row "a\0b"s holds a NUL at which a plain C string would end,
        // leaving just "a" to be tested.
        std::string path;
        const char* canonical;  // the fault's words in canonical form; "" when accepted
        const char* archive;    // and as a ZIP entry name
        // nullptr means that splitPath must fail. The empty path has "" instead: pathFault calls
        // it empty, yet splitting it succeeds and gives no components.
        const char* parts;      // the archive reading's components, joined by "|"
    } cases[] = {
        {"a/b.txt", "", "", "a|b.txt"},
        {"a", "", "", "a"},
        {".hidden/x", "", "", ".hidden|x"},
        {"a..b/..c", "", "", "a..b|..c"},
        {"", "empty", "empty", ""},
        {"/etc/passwd", "absolute", "absolute", nullptr},
        {"\\escape.txt", "absolute", "absolute", nullptr},
        {"../x", "\"..\"", "\"..\"", nullptr},
        {"a/../../b", "\"..\"", "\"..\"", nullptr},
        {"a\\..\\x", "backslash", "\"..\"", nullptr},
        {"Folder\\Inner.txt", "backslash", "", "Folder|Inner.txt"},
        {"a//b", "empty or \".\"", "", "a|b"},
        {"./a/./b/", "empty or \".\"", "", "a|b"},
        {"a/", "empty or \".\"", "", "a"},
        {"a\0b"s, "NUL", "NUL", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        const char* canonical = pathrules::pathFault(c.path, Style::Canonical);
        const char* archive = pathrules::pathFault(c.path, Style::Archive);
        if (*c.canonical) {
            // Stops the test here on a null result, since building a std::string from it below
            // would be undefined.
            ASSERT_NE(nullptr, canonical);
            EXPECT_NE(std::string::npos, std::string(canonical).find(c.canonical)) << canonical;
        } else {
            EXPECT_EQ(nullptr, canonical) << canonical;
        }
        if (*c.archive) {
            ASSERT_NE(nullptr, archive);
            EXPECT_NE(std::string::npos, std::string(archive).find(c.archive)) << archive;
        } else {
            EXPECT_EQ(nullptr, archive) << archive;
        }
        std::vector<std::string_view> parts;
        const char* why = nullptr;
        const bool split = pathrules::splitPath(c.path, Style::Archive, parts, why);
        EXPECT_EQ(c.parts != nullptr, split);
        if (c.parts) {
            std::string joined;
            // The separator goes in front of each component after the first, so "./a/./b/" gives
            // "a|b" and the empty path gives "".
            for (auto p : parts) joined += (joined.empty() ? "" : "|") + std::string(p);
            EXPECT_EQ(c.parts, joined);
        }
    }
}

// Each target is judged against the number of folders above the link. "a/b/l" has two, so "../.."
// still lands on the root and is accepted, while "..\\..\\..\\f" climbs once more and is refused.
TEST(PathRules, ALinkStaysInsideOnlyWhenItsDotDotsComeFirstAndStayBelowTheRoot) {
    const char* const after = "goes back up through a folder it names";
    const char* const outside = "points outside the tree";
    const struct {
        const char* link;    // where the link is stored
        const char* target;
        const char* fault;   // "" when accepted
    } cases[] = {
        {"l", "f", ""},
        {"l", "d/f", ""},
        {"l", "./d/./f", ""},
        {"a/l", "../f", ""},
        {"a/b/l", "../../d/f", ""},
        {"a/b/l", "../..", ""},
        {"a/l", ".", ""},
        {"l", "d/", ""},
        // Lexically "f", but resolved through whatever d is: d -> . makes it "../f".
        {"l", "d/../f", after},
        {"a/l", "../d/../f", after},
        {"l", "d\\..\\f", after},
        {"l", "../f", outside},
        {"a/l", "../../f", outside},
        {"a/b/l", "..\\..\\..\\f", outside},
        {"l", "/etc/passwd", outside},
        {"l", "\\etc", outside},
        {"l", "", "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
        // The link's own name does not count towards the depth: "l" lies directly in the root, so
        // a single ".." already leaves the tree.
        const char* fault = pathrules::linkTargetFault(c.target, pathrules::depthOf(c.link));
        if (*c.fault) {
            ASSERT_NE(nullptr, fault);
            EXPECT_NE(std::string::npos, std::string(fault).find(c.fault)) << fault;
        } else {
            EXPECT_EQ(nullptr, fault) << fault;
        }
    }
}

} // namespace
