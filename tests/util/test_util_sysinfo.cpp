/*
 * Checks what Util_SysInfo.h reports about the machine, the UUIDs it makes, its environment
 * variables and its sleep function. Facts that differ between machines are tested by their form
 * only, while the operating system and architecture are fixed to Linux on x86-64. The environment
 * test depends on its order of calls, because the first value set for a name stays.
 */
#include "Util_SysInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

using namespace _Util;

TEST(SystemInfo, MacOSProductNameRule) {
    // For 10.x the minor number picks the name; for 13 the major number is enough. A version
    // without a known name falls back to its numbers, as in "macOS 10.16".
    struct { int major, minor; const char* full; } cases[] = {
        {10, 9, "OS X Mavericks"}, {10, 12, "macOS Sierra"}, {10, 3, "OS X Pahther"},
        {10, 16, "macOS 10.16"}, {14, 0, "macOS 14.0"}, {13, 4, "macOS Ventura"}, {10, 11, "OS X El Capitan"},
        {9, 1, "macOS 9.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatMacOSFullname(c.major, c.minor), c.full) << c.major << "." << c.minor;
    EXPECT_EQ(resolveMacOSName(10, -1), "");
    // From this major version on, an unknown minor number does not matter.
    EXPECT_EQ(resolveMacOSName(11, 99), "Big Sur");
}

TEST(SystemInfo, LinuxFacts) {
    EXPECT_STREQ(getOSName(), "LINUX");
    EXPECT_FALSE(getOSVersion().empty());
    EXPECT_FALSE(getOSFullname().empty());
    EXPECT_STREQ(getArchitecture(), "X86_64");
    const std::string id = getOSUUID();
    // A machine may have no id to offer. If there is one, it must be the same on each call.
    if (!id.empty()) {
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << id;
        EXPECT_EQ(id, getOSUUID());
    }
}

TEST(SystemInfo, RandomUuidsAreVersion4AndDistinct) {
    const std::string a = genUUID(), b = genUUID();
    // The fixed 4 is the version. The next group starts with 8, 9, A or B because its two top bits
    // are 10.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"))) << a;
    EXPECT_NE(a, b);
}

TEST(SystemInfo, SetEnvVarNeverReplacesAndLeavesTheProcessEnvironmentAlone) {
    // A value inherited from outside would win over "first" and break the checks below.
    unsetenv("HOV_TEST_ENV");
    EXPECT_EQ(getEnvVar("HOV_TEST_ENV"), nullptr);
    EXPECT_TRUE(setEnvVar("HOV_TEST_ENV", "first"));
    EXPECT_TRUE(setEnvVar("HOV_TEST_ENV", "second"));
    EXPECT_STREQ(getEnvVar("HOV_TEST_ENV"), "first");
    // Other threads may be in getenv: the process's own array is never written, the value
    // goes to the processes the launcher starts.
    EXPECT_EQ(::getenv("HOV_TEST_ENV"), nullptr);
    const std::vector<std::string> children = childEnvironment();
    // Exactly one entry: the refused second value must neither replace the first nor stand beside
    // it.
    EXPECT_EQ(std::count(children.begin(), children.end(), "HOV_TEST_ENV=first"), 1);
    EXPECT_EQ(std::count(children.begin(), children.end(), "HOV_TEST_ENV=second"), 0);
    // A value the process was started with wins, as with setenv(..., 0).
    ::setenv("HOV_TEST_ENV_SET", "outer", 1);
    EXPECT_TRUE(setEnvVar("HOV_TEST_ENV_SET", "inner"));
    EXPECT_STREQ(getEnvVar("HOV_TEST_ENV_SET"), "outer");
    ::unsetenv("HOV_TEST_ENV_SET");
    EXPECT_FALSE(setEnvVar(nullptr, "x"));
    // Entries have the form NAME=value, so a name cannot contain '='.
    EXPECT_FALSE(setEnvVar("A=B", "x"));
    EXPECT_EQ(getEnvVar(nullptr), nullptr);
}

TEST(SystemInfo, SleepOfZeroOrLessReturnsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    _Util::sleep(0);
    _Util::sleep(-5);
    // The 50 ms leave room for a busy machine. A negative time taken as unsigned would sleep far
    // longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}
