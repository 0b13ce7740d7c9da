#pragma once
// Facts about the machine and operating system, identifiers, environment and sleep.
#include "NoUIToolkit.h"

#include <string>
#include <vector>

namespace _Util {

const char* getOSName();
std::string getOSVersion();
std::string getOSFullname();
// The release name of a macOS version; kept for records that name one.
std::string resolveMacOSName(int major, int minor);
// The macOS product-name rule: "OS X" before 10.12, else "macOS", then name or numbers.
std::string formatMacOSFullname(int major, int minor);
const char* getArchitecture();
std::string getOSUUID();
std::string genUUID();

// Variables for the processes the launcher starts. The process's own environment is never
// written once threads may run (glibc's setenv can free the array under a getenv on another
// thread): setEnvVar records the value beside it, getEnvVar reads the record first, and
// childEnvironment() is what a started process receives. Like setenv(..., 0), a name that
// already has a value keeps it.
bool setEnvVar(const char* name, const char* value);
const char* getEnvVar(const char* name);
// The process environment with every setEnvVar value added, as "NAME=value" entries.
std::vector<std::string> childEnvironment();
void sleep(int milliseconds);

} // namespace _Util
