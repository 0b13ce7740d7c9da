#pragma once
// The words a player reads when a run fails: what went wrong and what to try, in plain
// language, with the code name kept for support.
#include "_base.h"

#include <string>

namespace Launcher {

struct PlayerMessage {
    const char* what; // what failed, one sentence
    const char* hint; // what to try, one or two sentences
};

// The plain words for a code; a general message for codes without words of their own.
PlayerMessage playerMessage(RESULT_CODE code);

// The whole text of a fatal error: the plain words, then the code name with the failing
// step's own words (`detail`, may be empty) and the run identifier (`puid`, may be empty)
// for support, then where the log is (`logFile`) or how to turn it on (`logging` false).
std::string fatalErrorText(RESULT_CODE code, const std::string& detail, const std::string& puid,
                           const std::string& logFile, bool logging);

} // namespace Launcher
