#pragma once
// Facts about the machine and operating system, identifiers, environment and sleep.
#include "NoUIToolkit.h"

#include <string>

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

bool setEnvVar(const char* name, const char* value);
const char* getEnvVar(const char* name);
void sleep(int milliseconds);

} // namespace _Util
