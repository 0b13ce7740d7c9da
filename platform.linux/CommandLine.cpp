/*
 * Turns the program's arguments and three environment settings into one CommandLine value, and
 * prints the help text. Environment values are taken first as defaults, the arguments are then
 * read from left to right, and combinations are checked after the loop so that the order of
 * options does not matter to them. Problems are not printed here: they come back as a USAGE_ERROR
 * action with a translated message, apart from the one about HOV_SLOW_WINDOW, which stays in
 * English.
 */
#include "CommandLine.h"

#include "Catalog.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Launcher {

namespace {

// Arguments the launcher passes to a copy of itself (after a self-update, a storage rerun).
bool isRelaunchArgument(const char* arg) { return std::strcmp(arg, "rerun") == 0; }

bool isTrue(const char* value) {
    // Exact, case-sensitive matches; null, "TRUE" and "on" all count as false.
    return value && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0 || std::strcmp(value, "yes") == 0);
}

// Starts from a fresh CommandLine, so nothing parsed before the error reaches the caller.
CommandLine usageError(std::string message) {
    CommandLine line;
    line.action = CommandLine::Action::USAGE_ERROR;
    line.error = std::move(message);
    return line;
}

} // namespace

// Reads a number with an optional one-letter multiplier: "500K" gives 500 * 1024 = 512000 and "2M"
// gives 2097152. The output is written on success alone, so a caller's earlier value survives a
// bad text.
bool parseRate(const std::string& text, int64_t& bytesPerSecond) {
    size_t digits = 0, dots = 0, at = 0;
    for (; at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.'); ++at)
        text[at] == '.' ? ++dots : ++digits;
    // Rejects "", "." and "M" for having no digit and "1.2.3" for its second dot, and limits the
    // numeral to 32 characters. A sign or an exponent is not taken as part of the number, so "-5"
    // fails here and "1e3" at the suffix.
    if (digits == 0 || dots > 1 || at > 32) return false;
    double value = std::strtod(text.substr(0, at).c_str(), nullptr);
    const std::string suffix = text.substr(at);
    // One letter at most, so "2MB" is refused and not read as 2M.
    if (suffix.size() > 1) return false;
    if (!suffix.empty()) {
        switch (suffix[0]) {
        case 'k': case 'K': value *= 1024.0; break;
        case 'm': case 'M': value *= 1024.0 * 1024.0; break;
        case 'g': case 'G': value *= 1024.0 * 1024.0 * 1024.0; break;
        default: return false;
        }
    }
    // Checked after multiplying and before the cast, because converting a double that does not fit
    // into int64_t is undefined. Fractions of a byte are cut off.
    if (!std::isfinite(value) || value >= 9.0e15) return false;
    bytesPerSecond = static_cast<int64_t>(value);
    return true;
}

CommandLine parseCommandLine(int argc, const char* const* argv, const char* limitRateEnv, const char* logEnv,
                             const char* slowWindowEnv) {
    CommandLine line;
    line.log = isTrue(logEnv);
    const char* rate = nullptr;
    const char* rateSource = "HOV_LIMIT_RATE";
    // An empty variable counts as unset, whereas an empty value in "--limit-rate=" reaches
    // parseRate and is an error.
    if (limitRateEnv && *limitRateEnv) rate = limitRateEnv;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Help and version win at once, with later arguments and the checks below left unread:
        // "--help --bogus" prints help, while "--bogus --help" is an error.
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            line.action = CommandLine::Action::HELP;
            return line;
        }
        if (std::strcmp(arg, "--version") == 0) {
            line.action = CommandLine::Action::VERSION;
            return line;
        }
        if (std::strcmp(arg, "--log") == 0) {
            line.log = true;
        } else if (std::strcmp(arg, "--install") == 0) {
            line.action = CommandLine::Action::INSTALL;
        } else if (std::strcmp(arg, "--no-start") == 0) {
            line.start = false;
        } else if (std::strcmp(arg, "--uninstall") == 0) {
            line.action = CommandLine::Action::UNINSTALL;
        } else if (std::strcmp(arg, "--verify") == 0) {
            line.verify = true;
        } else if (std::strcmp(arg, "--offline") == 0) {
            line.offline = true;
        } else if (std::strcmp(arg, "--limit-rate") == 0) {
            if (i + 1 >= argc) return usageError(_("option --limit-rate needs a value, e.g. --limit-rate 2M"));
            // Takes the next argument whatever it looks like and steps over it, so "--limit-rate
            // --log" fails as a bad rate and does not turn the log on.
            rate = argv[++i];
            rateSource = "--limit-rate";
        } else if (std::strncmp(arg, "--limit-rate=", 13) == 0) {
            // 13 is the length of "--limit-rate=", so the rate starts right after the equals sign.
            rate = arg + 13;
            rateSource = "--limit-rate";
        } else if (!isRelaunchArgument(arg)) {
            return usageError(_Util::Catalog::format(arg[0] == '-' ? _("unknown option {option}") : _("unexpected argument {option}"),
                                                     {{"option", arg}}));
        }
    }
    if (!line.start && line.action != CommandLine::Action::INSTALL)
        return usageError(_("option --no-start goes with --install"));
    // HELP and VERSION have already returned, so an action other than RUN is INSTALL or UNINSTALL
    // here, as the message says.
    if (line.action != CommandLine::Action::RUN && (line.verify || line.offline))
        return usageError(_Util::Catalog::format(_("option {option} cannot go with --install or --uninstall"),
                                                 {{"option", line.verify ? "--verify" : "--offline"}}));
    if (line.verify && line.offline) return usageError(_("options --verify and --offline cannot go together"));
    // Only the rate that won is parsed: an option replaces the variable's value, so a bad
    // HOV_LIMIT_RATE goes unnoticed when --limit-rate is given. rateSource makes the message name
    // the right one.
    if (rate && !parseRate(rate, line.limitRate))
        return usageError(_Util::Catalog::format(_("invalid rate for {source}: \"{rate}\" (bytes per second, optionally "
                                                   "with K, M or G: 500K, 2M)"),
                                                 {{"source", rateSource}, {"rate", rate}}));
    if (slowWindowEnv && *slowWindowEnv) {
        char* end = nullptr;
        errno = 0;
        const long seconds = std::strtol(slowWindowEnv, &end, 10);
        // strtol alone would accept leading spaces and a sign, so the first character has to be a
        // digit; the end check refuses "60s", and errno catches numbers too large for a long.
        if (errno != 0 || *end != '\0' || !std::isdigit(static_cast<unsigned char>(*slowWindowEnv)) || seconds < 1 ||
            seconds > 3600)
            // A setting for operators and tests, which no player meets: not in the catalogs.
            return usageError(std::string("invalid HOV_SLOW_WINDOW: \"") + slowWindowEnv +
                              "\" (whole seconds, 1 to 3600)");
        line.slowWindow = seconds;
    }
    return line;
}

void printUsage(FILE* out, const char* program) {
    // TRANSLATORS: keep the options as they are; the descriptions may be rewrapped.
    const char* text = _(
                 "Usage: {program} [--log] [--limit-rate RATE] [--verify | --offline]\n"
                 "       {program} --uninstall\n"
                 "Brings the launcher, the game loader and the game up to date, then starts the game.\n"
                 "\n"
                 "Options:\n"
                 "  --verify           check the installed game loader and game against the files the\n"
                 "                     server lists for their versions and repair what is missing or\n"
                 "                     damaged (fetching only those files); nothing is started. Exit\n"
                 "                     status 0 when the game is whole afterwards, 2 when not.\n"
                 "  --offline          start the installed game without checking for updates (when\n"
                 "                     the update servers cannot be reached); exit status 2 when the\n"
                 "                     game is not installed\n"
                 "  --limit-rate RATE  cap the speed of game downloads, in bytes per second;\n"
                 "                     K, M or G multiply by 1024 (500K, 2M). Also HOV_LIMIT_RATE.\n"
                 "  --uninstall        remove the launcher, its menu entry and the game's files; your\n"
                 "                     own items in the game's folder (saves, settings) are kept\n"
                 "  --install          (used by the installer) copy this launcher to ~/Applications\n"
                 "                     and add it to the menu, then start it; --no-start: do not start\n"
                 "  --log              write a log of this run (also HOV_LAUNCHER_LOG=1)\n"
                 "  --version          print the launcher's name and version, then exit\n"
                 "  -h, --help         print this help, then exit\n"
                 "\n"
                 "Without a display (or with HOV_LAUNCHER_UI=terminal) it runs in the terminal.\n"
                 "Exit status in the terminal: 0 the game was started, 1 the launcher could not start,\n"
                 "2 an update or the start of the game failed, 130 cancelled, 64 a wrong option.\n");
    // {program} is filled in after translation, so the catalog text stays the same whatever name
    // the program is started under.
    std::fputs(_Util::Catalog::format(text, {{"program", program}}).c_str(), out);
}

} // namespace Launcher
