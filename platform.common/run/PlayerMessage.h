#pragma once
// The words a player reads when a run fails: what went wrong and what to try, in plain
// language, with the code name kept for support.
#include "NetTrouble.h"
#include "_base.h"

#include <optional>
#include <string>

namespace Launcher {

struct PlayerMessage {
    std::string what; // what failed, one sentence
    std::string hint; // what to try, one or two sentences
};

// The plain words for a code; a general message for codes without words of their own.
// For a failed download, `network` (the run's most telling transfer failure) picks the
// words: an untrusted certificate, an error status, a missing file and no answer at all
// each call for different advice.
PlayerMessage playerMessage(RESULT_CODE code, const NetTrouble::Cause& network = {});

// Everything a fatal error's text is made of.
struct FailureFacts {
    RESULT_CODE code = SUCCESS;
    NetTrouble::Cause network;
    std::string detail;  // the failing step's own words; may be empty
    std::string puid;    // the run identifier; may be empty
    std::string logFile; // where the log is, or would be
    bool logging = false;
    // The launcher was started from a menu, not a shell: a command-line option is no help.
    bool window = false;
    // When logging was off: the next run writes a log by itself (see LauncherLog).
    bool logsNextRun = false;
    // Words that say more than the code's (see below); the code's own when empty.
    std::optional<PlayerMessage> words;
};

// The updates could not be checked (no update document), but the game is installed: the
// question that offers to play it, and the words when the player did not.
std::string uncheckedGameQuestion();
PlayerMessage uncheckedGameMessage();
// A verify that could check nothing: no update document could be had.
PlayerMessage unverifiedMessage(RESULT_CODE code, const NetTrouble::Cause& network);
// The game cannot be started because it was never installed: it needs the servers once.
// `code` and `network` give the advice on what kept them out of reach.
PlayerMessage notInstalledMessage(RESULT_CODE code, const NetTrouble::Cause& network);

// The whole text of a fatal error: the player's part (the plain words and the advice),
// a blank line, then the details for support: the code name with the failing step's own
// words, the run identifier, and where the log is or how to get one.
std::string fatalErrorText(const FailureFacts& facts);

} // namespace Launcher
