// The command line's rules that no run needs to show: curl's rate syntax, the slow-mirror
// window's, and which option wins over its variable.
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Launcher;

// Suffixes count in powers of 1024 in either case: 500K is 500 * 1024 = 512000, and 1.5M is 1.5 *
// 1048576 = 1572864. A bare number is bytes, and zero is valid. The last row is well formed but
// comes to about 1.07e20 bytes, beyond the int64_t limit of about 9.2e18.
TEST(CommandLine, RatesFollowCurlsSyntax) {
    const struct {
        const char* text;
        bool ok;
        int64_t bytes;
    } cases[] = {
        {"500K", true, 512000},   {"2M", true, 2097152}, {"2m", true, 2097152}, {"1G", true, 1073741824},
        {"1.5M", true, 1572864},  {"100", true, 100},    {"0", true, 0},        {"", false, 0},
        {"K", false, 0},          {"2X", false, 0},      {"2MB", false, 0},     {"1.2.3", false, 0},
        {"-1", false, 0},         {" 2M", false, 0},     {"99999999999G", false, 0},
    };
    for (const auto& c : cases) {
        // No row expects -1, so a parse that reports success without storing a value fails too.
        int64_t bytes = -1;
        EXPECT_EQ(parseRate(c.text, bytes), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

// Unset and empty both mean 0 and still run, while an explicit "0" is refused. The bounds are
// tested on both sides, 3600 against 3601, and the twenty-digit row does not fit a 64-bit long.
TEST(CommandLine, SlowWindowIsWholeSecondsFromOneToAnHour) {
    const struct {
        const char* text;
        long seconds;  // -1: a usage error
    } cases[] = {
        {nullptr, 0}, {"", 0},     {"3", 3},   {"3600", 3600}, {"0", -1},  {"3601", -1},
        {"-3", -1},   {" 3", -1},  {"3s", -1}, {"1.5", -1},    {"x", -1},  {"99999999999999999999", -1},
    };
    const char* plain[] = {"launcher"};
    for (const auto& c : cases) {
        // The variables' texts follow the arguments: rate, log, then slow window, with null for
        // one that is unset.
        const CommandLine line = parseCommandLine(1, plain, nullptr, nullptr, c.text);
        if (c.seconds < 0) {
            EXPECT_EQ(line.action, CommandLine::Action::USAGE_ERROR) << c.text;
            EXPECT_NE(line.error.find("HOV_SLOW_WINDOW"), std::string::npos) << line.error;
        } else {
            EXPECT_EQ(line.action, CommandLine::Action::RUN) << (c.text ? c.text : "(unset)");
            EXPECT_EQ(line.slowWindow, c.seconds) << (c.text ? c.text : "(unset)");
        }
    }
}

TEST(CommandLine, TheOptionWinsOverItsVariable) {
    const char* withOption[] = {"launcher", "--limit-rate=1M"};
    // The two rates differ, so the result shows which one won: 1M is 1048576, 2M would be 2097152.
    EXPECT_EQ(parseCommandLine(2, withOption, "2M", nullptr).limitRate, 1048576);
    const char* plain[] = {"launcher"};
    EXPECT_EQ(parseCommandLine(1, plain, "2M", nullptr).limitRate, 2097152);
    EXPECT_TRUE(parseCommandLine(1, plain, nullptr, "1").log);
    EXPECT_FALSE(parseCommandLine(1, plain, nullptr, "0").log);
    // --help answers whatever else is wrong on the line.
    const char* helpAndWrong[] = {"launcher", "--help", "--bogus"};
    EXPECT_EQ(parseCommandLine(3, helpAndWrong, nullptr, nullptr).action, CommandLine::Action::HELP);
}

// --no-start is accepted only beside --install; alone or with --uninstall it is a usage error, as
// is --verify beside --install.
TEST(CommandLine, InstallAndUninstallTakeOnlyTheirOwnOptions) {
    using A = CommandLine::Action;
    const struct {
        std::vector<const char*> args;
        A action;
        bool start;
    } cases[] = {
        {{"--install"}, A::INSTALL, true},        {{"--install", "--no-start"}, A::INSTALL, false},
        {{"--uninstall"}, A::UNINSTALL, true},    {{"--no-start"}, A::USAGE_ERROR, false},
        {{"--uninstall", "--no-start"}, A::USAGE_ERROR, false}, {{"--install", "--verify"}, A::USAGE_ERROR, true},
    };
    for (const auto& c : cases) {
        // Parsing expects the program's name in front, as main receives it.
        std::vector<const char*> argv{"launcher"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data(), nullptr, nullptr);
        EXPECT_EQ(line.action, c.action) << c.args.front() << " " << c.args.size();
        // `start` is compared only for accepted lines, so its value in the usage error rows has no
        // effect.
        if (c.action != A::USAGE_ERROR) EXPECT_EQ(line.start, c.start);
    }
}
