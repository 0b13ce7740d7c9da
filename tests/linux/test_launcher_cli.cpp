// The built launcher as a player or a script meets it on the command line: options, exit
// statuses, the messages of a failed run and its log, the status it shows with and without
// a terminal, the bandwidth cap, and its desktop entry.
#include "LauncherFixture.h"

#include <csignal>
#include <mutex>
#include <regex>
#include <sstream>
#include <filesystem>
#include <thread>

using namespace linuxtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The body in slices of `slice` bytes with a pause after each: a download that takes a while.
hovtest::Handler paced(std::string body, size_t slice, std::chrono::milliseconds pause) {
    return [body, slice, pause](hovtest::Exchange& exchange) {
        exchange.sendHead(200, static_cast<int64_t>(body.size()));
        for (size_t at = 0; at < body.size(); at += slice)
            if (!exchange.send(std::string_view(body).substr(at, slice)) || !exchange.pause(pause)) return;
    };
}

std::vector<std::string> filesBelow(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        found.push_back(it->path().string());
    return found;
}

// The percentages of the plain status lines ("progress N%: ...") whose text starts with `phase`.
std::vector<int> percentsOf(const std::string& out, const std::string& phase) {
    std::vector<int> percents;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find("%: ");
        if (line.rfind("progress ", 0) != 0 || colon == std::string::npos) continue;
        if (line.compare(colon + 3, phase.size(), phase) == 0) percents.push_back(std::stoi(line.substr(9)));
    }
    return percents;
}

class CommandLineTest : public LauncherTest {
protected:
    void publishAll(const std::string& game, hovtest::Handler gameHandler = nullptr) {
        publish("launcher", "1.0.0", "");
        publish("app_loader", "1", loaderPackage());
        publish("app_game", "g1", game, std::move(gameHandler));
    }
};

} // namespace

TEST_F(CommandLineTest, HelpAndVersionAnswerAtOnceWithoutARequestOrAFile) {
    publishAll(gamePackage(root));
    const auto bundleBefore = filesBelow(bundle);
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    for (const Case& c : {Case {{"--help"}, "Usage: "}, Case {{"-h"}, "--limit-rate RATE"},
                          Case {{"--version"}, "HOV.launcher 1.0.0\n"}, Case {{"--log", "--version"}, "HOV.launcher 1.0.0"}}) {
        const Exit exit = waitForExit(startLauncher(c.args), 30s);
        ASSERT_TRUE(exit.exited);
        EXPECT_EQ(exit.status, 0) << c.args[0];
        EXPECT_NE(output(runs).find(c.expected), std::string::npos) << output(runs);
    }
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_EQ(filesBelow(home), std::vector<std::string> {});
    EXPECT_EQ(filesBelow(bundle), bundleBefore);
    EXPECT_FALSE(waitForRecord(records, "DAZav", 100ms).has_value());
}

TEST_F(CommandLineTest, WrongOptionsEndWithStatus64AndTheUsage) {
    publishAll(gamePackage(root));
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"extra"}, {"--limit-rate"}, {"--limit-rate", "fast"}, {"--limit-rate=2X"}, {"-x", "rerun"}};
    for (const auto& args : cases) {
        const Exit exit = waitForExit(startLauncher(args), 30s);
        ASSERT_TRUE(exit.exited);
        EXPECT_EQ(exit.status, 64) << args[0];
        EXPECT_NE(output(runs).find("Usage: "), std::string::npos) << output(runs);
    }
    // A bad value in the variable is as wrong as on the command line.
    const Exit exit = waitForExit(startLauncher({}, {{"HOV_LIMIT_RATE", "lots"}}), 30s);
    EXPECT_EQ(exit.status, 64);
    EXPECT_NE(output(runs).find("HOV_LIMIT_RATE"), std::string::npos) << output(runs);
    EXPECT_EQ(server->requestCount(), 0u);

    // The argument the launcher gives a relaunched copy of itself is no error.
    const Exit rerun = waitForExit(startLauncher({"rerun"}), 60s);
    EXPECT_EQ(rerun.status, 0) << output(runs);
    EXPECT_TRUE(waitForRecord(records, "DAZav").has_value());
}

TEST_F(CommandLineTest, AFailedUpdateEndsWithStatusTwoAndWordsAPlayerCanActOn) {
    publish("launcher", "1.0.0", "");
    publish("app_loader", "1", loaderPackage());
    // The game's document names a package no server has.
    server->on("/cdn/linux/app_game/update.json",
               hovtest::respond::status(200, R"({"update": {"name": "app_game", "version": "g1", "path": "linux/app_game/g1",)"
                                             R"( "full": {"file": "full.zip", "type": "zip", "size": 100}}})"));
    const std::string log = bundle + "storage/Output.launcher.log";
    Exit exit = waitForExit(startLauncher(), 60s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 2);
    std::string out = output(1);
    // The servers answered: no advice about the player's connection.
    EXPECT_NE(out.find("The update servers answered, but the update's files are missing from them (HTTP 404)."),
              std::string::npos) << out;
    EXPECT_NE(out.find("publisher's side"), std::string::npos) << out;
    EXPECT_EQ(out.find("internet connection"), std::string::npos) << out;
    EXPECT_NE(out.find("Fatal error FAIL_TO_DOWNLOAD"), std::string::npos) << out;
    EXPECT_NE(out.find("--log (it is written to " + log + ")"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(log));

    // --log and HOV_LAUNCHER_LOG=1 write the log of the run, and the message names it.
    for (const auto& [args, env] : {std::pair<std::vector<std::string>, std::map<std::string, std::string>> {{"--log"}, {}},
                                    {{}, {{"HOV_LAUNCHER_LOG", "1"}}}}) {
        fs::remove(log);
        exit = waitForExit(startLauncher(args, env), 60s);
        EXPECT_EQ(exit.status, 2);
        EXPECT_NE(output(runs).find("Log: " + log), std::string::npos) << output(runs);
        EXPECT_NE(readFile(log).find("tryToDownload url"), std::string::npos);
    }
}

TEST_F(CommandLineTest, CtrlCOrSigtermEndWithStatus130) {
    const std::string package = gamePackage(root) + std::string(1 << 20, 'x');
    publishAll(package, stallingPackage(package));
    for (int signal : {SIGINT, SIGTERM}) {
        const size_t before = requestsFor("app_game/g1/full.zip");
        const pid_t launcher = startLauncher();
        ASSERT_TRUE(waitFor([&] { return requestsFor("app_game/g1/full.zip") > before; }, 60s)) << output(runs);
        ::kill(launcher, signal);
        const Exit exit = waitForExit(launcher, 30s);
        ASSERT_TRUE(exit.exited) << output(runs);
        EXPECT_EQ(exit.status, 130) << strsignal(signal);
        EXPECT_EQ(output(runs).find("Error"), std::string::npos) << output(runs);
        EXPECT_NE(output(runs).find("\nStopped. Anything already downloaded is kept"), std::string::npos) << output(runs);
    }
}

TEST_F(CommandLineTest, ASecondLauncherSaysInOneLineThatOneIsRunning) {
    const std::string package = gamePackage(root) + std::string(1 << 20, 'x');
    publishAll(package, stallingPackage(package));
    const pid_t first = startLauncher();
    ASSERT_TRUE(waitFor([&] { return requestsFor("app_game/g1/full.zip") > 0; }, 60s)) << output(runs);
    const size_t requests = server->requestCount();
    const Exit second = waitForExit(startLauncher(), 30s);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(output(2), "Already running: The launcher is already running; only one can run at a time.\n");
    EXPECT_EQ(server->requestCount(), requests) << "the second one asked nothing";
    ::kill(first, SIGTERM);
    EXPECT_EQ(waitForExit(first, 30s).status, 130);
}

TEST_F(CommandLineTest, WithTheServersOutOfReachAnInstalledGameIsPlayedWithOffline) {
    // Never installed: --offline has nothing to start, and says the servers are needed once.
    publishAll(gamePackage(root));
    Exit exit = waitForExit(startLauncher({"--offline"}), 30s);
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(output(runs).find("The game is not installed yet: the launcher needs the update servers once"),
              std::string::npos) << output(runs);
    EXPECT_EQ(requestsFor("update.json"), 0u);

    exit = waitForExit(startLauncher(), 60s);
    ASSERT_EQ(exit.status, 0) << output(runs);
    ASSERT_TRUE(waitForRecord(records, "DAZav").has_value());
    fs::remove(records + "/DAZav.rec");

    // The documents cannot be had: the game is installed but unchecked, and a script is told
    // how to play it (it is never started unasked).
    for (const char* component : {"launcher", "app_loader", "app_game"})
        server->on(std::string("/cdn/linux/") + component + "/update.json", hovtest::respond::status(503));
    exit = waitForExit(startLauncher(), 60s);
    EXPECT_EQ(exit.status, 2);
    const std::string out = output(runs);
    EXPECT_NE(out.find("The game is installed, but the update servers could not be reached to check it for updates."),
              std::string::npos) << out;
    EXPECT_NE(out.find("start the launcher with --offline"), std::string::npos) << out;
    EXPECT_NE(out.find("Fatal error FAIL_TO_DOWNLOAD_CONFIG"), std::string::npos) << out;
    EXPECT_FALSE(waitForRecord(records, "DAZav", 200ms).has_value());

    // --offline plays the installed version, asks no server for a document, and says so in telemetry.
    const size_t documents = requestsFor("update.json");
    exit = waitForExit(startLauncher({"--offline"}), 60s);
    EXPECT_EQ(exit.status, 0) << output(runs);
    EXPECT_TRUE(waitForRecord(records, "DAZav").has_value());
    EXPECT_EQ(requestsFor("update.json"), documents);
    EXPECT_TRUE(waitFor([&] {
        for (const auto& request : server->requests())
            if (request.path == "/rum" && request.body.find("\"launcher.offline_start\"") != std::string::npos &&
                request.body.find("\"s@how\":\"option\"") != std::string::npos)
                return true;
        return false;
    }, 30s));
}

TEST_F(CommandLineTest, AVerifyWithoutTheServersSaysSoOnceAndChangesNothing) {
    publishAll(gamePackage(root));
    ASSERT_EQ(waitForExit(startLauncher(), 60s).status, 0) << output(runs);
    for (const char* component : {"launcher", "app_loader", "app_game"})
        server->on(std::string("/cdn/linux/") + component + "/update.json", hovtest::respond::status(404));
    const Exit exit = waitForExit(startLauncher({"--verify"}), 60s);
    EXPECT_EQ(exit.status, 2);
    const std::string out = output(runs);
    const std::string line = "game cannot be verified: its update document cannot be obtained";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "said twice:\n" << out;
    EXPECT_NE(out.find("The game's files could not be verified, because their list could not be downloaded"),
              std::string::npos) << out;
    EXPECT_NE(out.find("HTTP 404"), std::string::npos) << out;
    EXPECT_EQ(out.find("NOT_COMPLETE"), std::string::npos) << out;
}

// The lines of `out` that show a text the catalog did not give: what is left of a line once
// the pseudo language's [[...]] spans, the status bar and the percentage are taken out
// still has letters.
std::vector<std::string> unwrappedLines(const std::string& out) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    std::string line;
    // Innermost spans first (a status line nests its byte counts); paths are names, not words.
    const std::regex bracketed(R"(\[\[((?!\[\[|\]\]).)*\]\])"), bar(R"(\[[# ]*\]|\d+%|\x1b\[K|\r|(^|\s)/\S*)");
    while (std::getline(lines, line)) {
        std::string rest = line;
        for (std::string before; before != rest;) {
            before = rest;
            rest = std::regex_replace(rest, bracketed, "");
        }
        rest = std::regex_replace(rest, bar, "");
        if (std::regex_search(rest, std::regex("[A-Za-z]{2,}"))) found.push_back(line);
    }
    return found;
}

TEST_F(CommandLineTest, InThePseudoLanguageEveryLineAPlayerReadsComesFromTheCatalog) {
    const std::map<std::string, std::string> pseudo = {{"LANGUAGE", "qps"}};
    std::string everything;
    auto run = [&](const std::vector<std::string>& args, int status) {
        const Exit exit = waitForExit(startLauncher(args, pseudo), 60s);
        EXPECT_EQ(exit.status, status) << output(runs);
        everything += output(runs);
    };
    run({"--help"}, 0);
    run({"--bogus"}, 64);
    run({"--offline"}, 2);
    // An install, in a terminal and to a pipe, then a verify.
    publishAll(gamePackage(root));
    const Exit shown = waitForExit(startLauncherInTerminal({}, pseudo), 60s);
    EXPECT_EQ(shown.status, 0) << output(runs);
    everything += output(runs);
    run({"--verify"}, 2); // the release has no manifest: "cannot be verified"
    // A failure: the game's package is missing from the server.
    server->on("/cdn/linux/app_game/update.json",
               hovtest::respond::status(200, R"({"update": {"name": "app_game", "version": "g2", "path": "linux/app_game/g2",)"
                                             R"( "full": {"file": "full.zip", "type": "zip", "size": 100}}})"));
    run({}, 2);
    EXPECT_NE(everything.find("[[Ûšåĝé:"), std::string::npos) << everything;
    EXPECT_NE(everything.find("FAIL_TO_DOWNLOAD"), std::string::npos) << everything;
    EXPECT_EQ(unwrappedLines(everything), std::vector<std::string>{}) << everything;
}

TEST_F(CommandLineTest, WithoutATerminalTheStatusComesAsPlainLinesThatNeverGoBack) {
    // About 1 MiB in 64 KiB slices over 1.6 s.
    const std::string package = makeZip(root + "game.zip", {{"data/big.bin", hovtest::makeBody(1 << 20)}});
    publishAll(package, paced(package, 65536, 100ms));
    const Exit exit = waitForExit(startLauncher(), 60s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0) << output(1);
    const std::string out = output(1);
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_NE(out.find("progress 0%: Checking for updates"), std::string::npos) << out;
    EXPECT_NE(out.find("progress 100%: Starting the game"), std::string::npos) << out;
    const std::vector<int> download = percentsOf(out, "Downloading the game: ");
    ASSERT_GE(download.size(), 3u) << out;
    EXPECT_LE(download.size(), 13u) << "a line every 10 % at most: " << out;
    for (size_t i = 1; i < download.size(); ++i)
        EXPECT_GE(download[i], download[i] == 100 ? download[i - 1] + 1 : download[i - 1] + 10) << out;
    // Sizes, speed and time left beside the percentage.
    EXPECT_TRUE(out.find(" of 1.0 MiB, ") != std::string::npos && out.find("/s, ") != std::string::npos &&
                out.find(" s left") != std::string::npos)
        << out;
}

TEST_F(CommandLineTest, OnATerminalTheStatusIsOneRedrawnLine) {
    const std::string package = makeZip(root + "game.zip", {{"data/big.bin", hovtest::makeBody(1 << 20)}});
    publishAll(package, paced(package, 65536, 100ms));
    const Exit exit = waitForExit(startLauncherInTerminal(), 60s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0) << output(1);
    const std::string out = output(1);
    EXPECT_NE(out.find("\r["), std::string::npos) << out;
    EXPECT_NE(out.find("] 100% Starting the game"), std::string::npos) << out;
    EXPECT_NE(out.find("Downloading the game: "), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[K"), std::string::npos) << out;
    // Redrawn in place: the whole run fits on a line or two.
    EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST_F(CommandLineTest, TheRateCapHoldsADownloadToItsRate) {
    // 20 MiB that are not a package: the download is what is measured, the unpacking fails.
    const std::string package = hovtest::makeBody(20 << 20);
    // Measured at the server: from the request to the client's hanging up once it has the
    // whole body (the client keeps its connection until then), for the first download.
    struct Timing {
        std::mutex lock;
        std::chrono::steady_clock::time_point start, end;
        bool done = false;
    };
    auto timing = std::make_shared<Timing>();
    publishAll(package, [package, timing](hovtest::Exchange& exchange) {
        const auto start = std::chrono::steady_clock::now();
        exchange.sendHead(200, static_cast<int64_t>(package.size()));
        for (size_t at = 0; at < package.size(); at += 65536)
            if (!exchange.send(std::string_view(package).substr(at, 65536))) return;
        exchange.waitUntilClosed();
        std::lock_guard<std::mutex> guard(timing->lock);
        if (timing->done) return;
        timing->start = start;
        timing->end = std::chrono::steady_clock::now();
        timing->done = true;
    });
    // Seconds the first download of a run took; 0 when there was none.
    auto measure = [&](const std::vector<std::string>& args) {
        {
            std::lock_guard<std::mutex> guard(timing->lock);
            timing->done = false;
        }
        EXPECT_EQ(waitForExit(startLauncher(args), 60s).status, 2) << output(runs);
        std::lock_guard<std::mutex> guard(timing->lock);
        return timing->done ? std::chrono::duration<double>(timing->end - timing->start).count() : 0.0;
    };
    constexpr double kRate = 4.0 * 1024 * 1024;
    const double capped = measure({"--limit-rate", "4M"});
    ASSERT_GT(capped, 0.0) << output(1);
    const double rate = static_cast<double>(package.size()) / capped;
    RecordProperty("capped_bytes_per_second", std::to_string(static_cast<long long>(rate)));
    EXPECT_GT(rate, kRate * 0.9) << capped << " s";
    EXPECT_LT(rate, kRate * 1.1) << capped << " s";
    // Without the cap the same download is much faster: the cap, not the server, held it.
    const double free = measure({});
    if (free > 0) RecordProperty("uncapped_bytes_per_second", std::to_string(static_cast<long long>(package.size() / free)));
    EXPECT_GT(free, 0.0);
    EXPECT_LT(free, capped * 0.7);
}

TEST_F(CommandLineTest, TheDesktopEntryIsWrittenOnTheFirstRunAndAfterTheBundleMoved) {
    publishAll(gamePackage(root));
    writeFile(bundle + "Contents/Info.plist",
              "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleName</key>\n"
              "<string>Tom &amp; Jerry's Quest</string>\n<key>CFBundleExecutable</key>\n<string>HOV.launcher</string>\n"
              "<key>CFBundleIdentifier</key>\n<string>com.example.quest</string>\n</dict></plist>\n");
    copyFile(std::string(HOV_APP_DIR) + "/Contents/Resources/launcher.svg", bundle + "Contents/Resources/launcher.svg", 0644);
    const std::string entry = home + ".local/share/applications/com.example.quest.desktop";
    ASSERT_EQ(waitForExit(startLauncher(), 60s).status, 0) << output(1);
    ASSERT_TRUE(fs::exists(entry)) << output(1);
    std::string text = readFile(entry);
    EXPECT_NE(text.find("Name=Tom & Jerry's Quest\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exec=\"" + bundle + "Contents/MacOS/HOV.launcher\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Icon=" + bundle + "Contents/Resources/launcher.svg\n"), std::string::npos) << text;

    auto validate = [&](const std::string& path) {
        const std::string report = root + "validate.txt";
        const Exit exit = waitForExit(startProcess("/usr/bin/desktop-file-validate", {path}, {}, report), 30s);
        return std::make_pair(exit.status, readFile(report));
    };
    const auto [status, report] = validate(entry);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report, "") << text;
    // The menu's other commands verify and repair the game, and uninstall it.
    EXPECT_NE(text.find("Actions=verify;uninstall;\n"), std::string::npos) << text;
    // Each in every language the launcher has a catalog of (desktop-file-validate passed them).
    EXPECT_NE(text.find("\n[Desktop Action verify]\nName=Verify game files\nName[de]=Spieldateien überprüfen\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"" + bundle + "Contents/MacOS/HOV.launcher\" --verify\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n[Desktop Action uninstall]\nName=Uninstall\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"" + bundle + "Contents/MacOS/HOV.launcher\" --uninstall\n"), std::string::npos) << text;
    for (const char* translated : {"GenericName[ja]=", "Comment[zh_CN]=", "Comment[pt_BR]=", "Name[ru]="})
        EXPECT_NE(text.find(translated), std::string::npos) << translated << "\n" << text;
    EXPECT_EQ(text.find("[qps]"), std::string::npos) << "the pseudo language is no locale";

    // An entry written before the action existed, for this same bundle, gets it.
    writeFile(entry, text.substr(0, text.find("\n[Desktop Action verify]") + 1));
    ASSERT_EQ(waitForExit(startLauncher(), 60s).status, 0) << output(1);
    EXPECT_EQ(readFile(entry), text);

    // Moved to a folder whose name needs quoting: the entry follows it.
    const std::string moved = root + "Games $1 \"new\"/Launcher.app/";
    fs::create_directories(root + "Games $1 \"new\"");
    fs::rename(bundle, moved.substr(0, moved.size() - 1));
    bundle = moved;
    ASSERT_EQ(waitForExit(startLauncher(), 60s).status, 0) << output(2);
    text = readFile(entry);
    EXPECT_NE(text.find("Exec=\"" + root + "Games \\\\$1 \\\\\"new\\\\\"/Launcher.app/Contents/MacOS/HOV.launcher\"\n"),
              std::string::npos)
        << text;
    const auto [movedStatus, movedReport] = validate(entry);
    EXPECT_EQ(movedStatus, 0) << movedReport;
    EXPECT_EQ(movedReport, "") << text;
}
