#pragma once
// The launcher log file "Output.launcher.log" and the ".storage" switch files that turn it on.
#include "Logger.h"

#include <string>

namespace Launcher {

// Appends one line (time stamp, level, text) to the log file in the launcher storage.
void writeLog(_Util::LogLevel level, const char* text);

// Whether `folder` + ".storage" is a JSON object with "logVerbose": true.
bool _isLogEnabled(const char* folder);

// Registers the launcher's listener once per process; later calls do nothing.
void _initLogging();

// Writes the log for this run whatever the switch files say (--log, HOV_LAUNCHER_LOG=1).
void forceLogging(bool on);
// Asks the next start of the launcher to write its log (for a player who cannot add --log:
// a launcher started from the desktop's menu). false when that cannot be recorded.
bool requestLogForNextRun();
// Whether the previous run asked for a log of this one; the request is used up.
bool takeLogRequest();
// Whether lines are written to the log file now.
bool isLogging();
// The log file, "Output.launcher.log" in the launcher storage; empty when there is none.
std::string logFilePath();

} // namespace Launcher
