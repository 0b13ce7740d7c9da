// What a player reads when a run fails: the words follow what the servers really did, and
// the text keeps the player's part apart from the details for support.
#include "PlayerMessage.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

using namespace Launcher;
using NetTrouble::Kind;

// First the plain mapping of one result to a kind, then the shared record that note() feeds and
// worst() reads.
TEST(NetTrouble, curlCodesAndStatusesReadAsTheirKindAndTheMostTellingIsKept) {
    // Both inputs count: 404 is MISSING although curl reports success, and 410 is MISSING although
    // curl reports an error, while 503 and 403 stay HTTP_ERROR. A timeout is grouped with failures
    // to resolve or connect.
    const struct {
        int curl, status;
        Kind kind;
    } cases[] = {
        {CURLE_OK, 200, Kind::NONE},
        {CURLE_COULDNT_CONNECT, 0, Kind::UNREACHABLE},
        {CURLE_COULDNT_RESOLVE_HOST, 0, Kind::UNREACHABLE},
        {CURLE_OPERATION_TIMEDOUT, 0, Kind::UNREACHABLE},
        {CURLE_OK, 404, Kind::MISSING},
        {CURLE_HTTP_RETURNED_ERROR, 410, Kind::MISSING},
        {CURLE_OK, 503, Kind::HTTP_ERROR},
        {CURLE_OK, 403, Kind::HTTP_ERROR},
        {CURLE_PEER_FAILED_VERIFICATION, 0, Kind::CERTIFICATE},
        {CURLE_SSL_CACERT_BADFILE, 0, Kind::CERTIFICATE},
    };
    for (const auto& c : cases) EXPECT_EQ(NetTrouble::classify(c.curl, c.status), c.kind) << c.curl << " " << c.status;

    // The record outlives a single call, so it is cleared first, whatever ran before in this
    // process, and again at the end for the tests that follow.
    NetTrouble::reset();
    EXPECT_EQ(NetTrouble::worst().kind, Kind::NONE);
    NetTrouble::note(CURLE_COULDNT_CONNECT, 0, "http://a/");
    NetTrouble::note(CURLE_OK, 503, "http://b/");
    NetTrouble::note(CURLE_OK, 404, "http://c/update.json");
    NetTrouble::note(CURLE_COULDNT_CONNECT, 0, "http://d/"); // a later, lesser cause changes nothing
    EXPECT_EQ(NetTrouble::worst().kind, Kind::MISSING);
    // The URL belongs to the cause that was kept, not to the last one noted.
    EXPECT_EQ(NetTrouble::worst().url, "http://c/update.json");
    // A certificate failure outranks even MISSING, so here the later note does replace the kept
    // one.
    NetTrouble::note(CURLE_PEER_FAILED_VERIFICATION, 0, "https://e/");
    EXPECT_EQ(NetTrouble::worst().kind, Kind::CERTIFICATE);
    NetTrouble::reset();
    EXPECT_EQ(NetTrouble::worst().kind, Kind::NONE);
}

// Causes are passed in directly, so the shared record plays no part. Code and cause both shape the
// words: the same 404 speaks of update information for FAIL_TO_DOWNLOAD_CONFIG and of files for
// FAIL_TO_DOWNLOAD. An empty cause reads like unreachable servers.
TEST(PlayerMessage, aFailedDownloadIsToldByWhatTheServersDid) {
    const struct {
        RESULT_CODE code;
        NetTrouble::Cause cause;
        const char* what;
        const char* hint;
    } cases[] = {
        {FAIL_TO_DOWNLOAD_CONFIG, {}, "no update server answered", "Check your internet connection"},
        {FAIL_TO_DOWNLOAD, {Kind::UNREACHABLE, CURLE_COULDNT_CONNECT, 0, ""}, "no update server answered",
         "Check your internet connection"},
        {FAIL_TO_DOWNLOAD, {Kind::CERTIFICATE, CURLE_PEER_FAILED_VERIFICATION, 0, ""}, "certificate could not be verified",
         "date and time"},
        {FAIL_TO_DOWNLOAD_CONFIG, {Kind::MISSING, CURLE_OK, 404, ""}, "the game's update information is missing from them (HTTP 404)",
         "publisher's side"},
        {FAIL_TO_DOWNLOAD, {Kind::MISSING, CURLE_OK, 404, ""}, "the update's files are missing from them (HTTP 404)",
         "publisher's side"},
        {FAIL_TO_LOAD_REMOTE_VERSION, {Kind::HTTP_ERROR, CURLE_OK, 503, ""}, "answered with an error (HTTP 503)",
         "busy or under maintenance"},
    };
    // Only fragments are compared, so the wording around them may change, but the HTTP status in
    // them must stay.
    for (const auto& c : cases) {
        const PlayerMessage words = playerMessage(c.code, c.cause);
        EXPECT_NE(words.what.find(c.what), std::string::npos) << words.what;
        EXPECT_NE(words.hint.find(c.hint), std::string::npos) << words.hint;
    }
    // Other codes keep their own words whatever the network did.
    EXPECT_EQ(playerMessage(FAIL_TO_WRITE_FILE, {Kind::MISSING, 0, 404, ""}).what,
              "The update could not write the game's files to the disk.");
}

// One facts object is changed step by step, so each check also depends on the fields set before
// it.
TEST(PlayerMessage, theTextPutsThePlayersPartFirstAndTellsEachFrontEndHowToGetALog) {
    FailureFacts facts;
    facts.code = NOT_ENOUGH_DISK_FREE_SPACE;
    facts.detail = "The game's folder (/data/game/) needs 152.0 MiB free for the update; its disk has 91.0 MiB free.";
    facts.puid = "run-1";
    facts.logFile = "/app/storage/Output.launcher.log";
    const std::string terminal = fatalErrorText(facts);
    EXPECT_EQ(terminal.rfind("There is not enough free disk space for the update.\n", 0), 0u) << terminal;
    // The first blank line divides the player's part from the details for support.
    const size_t split = terminal.find("\n\n");
    // Has to stop the test: with npos, split + 2 would wrap around to 1 and the next check would
    // read the wrong text.
    ASSERT_NE(split, std::string::npos);
    // The 32 characters end after "FREE", so "_SPACE" is not compared here.
    EXPECT_EQ(terminal.substr(split + 2, 32), "Fatal error NOT_ENOUGH_DISK_FREE");
    // Searching from split on proves that the path stands in the details and not merely somewhere
    // in the text.
    EXPECT_NE(terminal.find("/data/game/", split), std::string::npos);
    EXPECT_NE(terminal.find("start the launcher with --log"), std::string::npos);

    // From a menu there is no command line: the next start logs by itself, or nothing is said.
    facts.window = true;
    EXPECT_EQ(fatalErrorText(facts).find("--log"), std::string::npos);
    facts.logsNextRun = true;
    EXPECT_NE(fatalErrorText(facts).find("The next start writes a log for support to /app/storage/Output.launcher.log"),
              std::string::npos);
    // logsNextRun is still set, so this covers a run that is already logging while the next one
    // would log too.
    facts.logging = true;
    EXPECT_NE(fatalErrorText(facts).find("\nLog: /app/storage/Output.launcher.log"), std::string::npos);

    // Words of the situation replace the code's, the details stay.
    facts.words = uncheckedGameMessage();
    // The code is still NOT_ENOUGH_DISK_FREE_SPACE: its sentence gives way to the new opening, but
    // its name must remain in the details.
    const std::string unchecked = fatalErrorText(facts);
    EXPECT_EQ(unchecked.rfind("The game is installed, but", 0), 0u) << unchecked;
    EXPECT_NE(unchecked.find("--offline"), std::string::npos);
    EXPECT_NE(unchecked.find("Fatal error NOT_ENOUGH_DISK_FREE_SPACE"), std::string::npos);
}

TEST(PlayerMessage, aGameNeverInstalledAsksForTheServersOnceWithTheNetworkAdvice) {
    // With no network cause given, the advice follows from the code: nothing is there to run, so
    // the player has to start once online.
    EXPECT_NE(notInstalledMessage(NOT_EXISTS_RUN_FILE, {}).hint.find("without --offline"), std::string::npos);
    // Here the cause decides the hint, with the same date and time advice a failed download gets
    // for a certificate problem.
    const PlayerMessage cert = notInstalledMessage(FAIL_TO_DOWNLOAD_CONFIG, {Kind::CERTIFICATE, 60, 0, ""});
    EXPECT_NE(cert.what.find("needs the update servers once"), std::string::npos);
    EXPECT_NE(cert.hint.find("date and time"), std::string::npos);
    EXPECT_NE(unverifiedMessage(FAIL_TO_DOWNLOAD_CONFIG, {}).what.find("could not be verified"), std::string::npos);
}

} // namespace
